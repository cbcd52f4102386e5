// Debug commands of the LTM histogram and rendering configurations.
//
// Numbers in arguments are read strictly (debug/debug_args.h): a value that
// is not a number, not finite or beyond its field is refused with a reply
// naming the argument and nothing changes. Grid cells named by a row and a
// column must lie inside the rendering configuration's grid and inside the
// largest grid the kernel structures hold (12 x 12).

#include <android-base/stringprintf.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "debug/debug_args.h"
#include "tavo/ltm/tavo_ltm_histogram_config.h"
#include "tavo/ltm/tavo_ltm_rendering_config.h"

namespace lumetra::tavo {
namespace {

namespace ltm_algo = ::hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1;
using Args = std::vector<std::string>;
using debug::ParseInt32Arg;
using debug::ParseIntArg;

constexpr int kMaxGrid = 12;
// The range checks below rely on this one limit for rows and columns, so a change of either kernel
// constant has to stop the build.
static_assert(kMaxGrid == kLtmMaxGridRows && kMaxGrid == kLtmMaxGridCols);

std::string GridText(TavoLtmHistogramConfig& config) {
  // The lock is taken here, so a caller must not already hold it. The Grid action closes its own
  // locked block before asking for this text.
  std::lock_guard lock(config.Lock());
  return "rows:" + std::to_string(config.GridRows()) +
         ", cols:" + std::to_string(config.GridCols()) + "\n";
}

std::string CurveText(const ltm_algo::ToneMappingCurve& curve) {
  std::string out;
  for (int32_t v : curve) out += std::to_string(v) + ", ";
  return out;
}

// A grid cell of a command: the row in args[0] and the column in args[1],
// both inside the grid of `rows` x `cols` (and the kernel's 12 x 12).
struct Cell {
  int row = 0;
  int col = 0;
};

// The row of args[0], within the grid.
std::optional<int> ReadRow(const Args& args, int32_t rows, std::string* reply) {
  // args[0] is read without a size check; each caller has made sure that it exists.
  const std::optional<int32_t> row = ParseInt32Arg(args[0], "row", reply);
  if (!row) return std::nullopt;
  // The smaller of the two limits applies. A grid of 0 rows refuses every row, and a grid of 8
  // accepts 0 to 7.
  if (*row < 0 || *row >= std::min(rows, kMaxGrid)) {
    *reply = "row out of range\n";
    return std::nullopt;
  }
  return *row;
}

// The cell of args[0] (row) and args[1] (column), within the grid.
std::optional<Cell> ReadCell(const Args& args, int32_t rows, int32_t cols, std::string* reply) {
  const std::optional<int> row = ReadRow(args, rows, reply);
  if (!row) return std::nullopt;
  // args[1] must exist as well. The column is read only after the row is accepted, so the reply
  // names the first bad argument.
  const std::optional<int32_t> col = ParseInt32Arg(args[1], "col", reply);
  if (!col) return std::nullopt;
  if (*col < 0 || *col >= std::min(cols, kMaxGrid)) {
    *reply = "col out of range\n";
    return std::nullopt;
  }
  return Cell{*row, *col};
}

}  // namespace

void TavoLtmHistogramConfig::OnDebugRegister() {
  actions_["Grid"] = [this](const std::string&, const Args& args) -> std::string {
    // Without arguments the command only reports the current size.
    if (args.empty()) return GridText(*this);
    if (args.size() != 2) return "parameters: rows cols\n";
    std::string reply;
    const std::optional<int32_t> rows = ParseInt32Arg(args[0], "rows", &reply);
    if (!rows) return reply;
    const std::optional<int32_t> cols = ParseInt32Arg(args[1], "cols", &reply);
    if (!cols) return reply;
    // Both numbers are parsed and checked before anything is stored, so a bad column cannot leave
    // a new row count behind.
    if (*rows < 1 || *rows > kMaxGrid || *cols < 1 || *cols > kMaxGrid) {
      return "rows must be in [1, " + std::to_string(kMaxGrid) + ", cols must be in [1, " +
             std::to_string(kMaxGrid) + "\n";
    }
    {
      // The two sizes and the change flag are set under one lock, so code holding lock_ never sees
      // a new row count with an old column count.
      std::lock_guard lock(lock_);
      grid_rows_ = static_cast<uint32_t>(*rows);
      grid_cols_ = static_cast<uint32_t>(*cols);
      grid_changed_ = true;
    }
    return GridText(*this);
  };
}

// Reads x y pairs from args[first] on, checks them and returns 0 or -22, with the reply filled in
// either way. On failure `points` may already hold some pairs, so callers must drop it. The checks
// cover what InterpolateCurve demands of a list, so an accepted one is not refused there.
int TavoLtmRenderingConfig::ReadCurvePoints(const Args& args, size_t first,
                                            ltm_algo::PointList* points, std::string* reply) {
  // The size is compared first because the unsigned subtraction would wrap when there are fewer
  // than `first` arguments.
  const size_t n = args.size() > first ? args.size() - first : 0;
  if (n < 4 || n % 2 != 0) {
    *reply = "expect: 0 y_first ... 1 y_last\n";
    return -22;
  }
  for (size_t i = first; i < args.size(); i += 2) {
    // Points are numbered from the start of the pairs, not of the arguments: with first = 2,
    // args[6] is reported as x2.
    const std::string point = std::to_string((i - first) / 2);
    const std::optional<float> x = debug::ParseFloatArg(args[i], "x" + point, reply);
    if (!x) return -22;
    const std::optional<float> y = debug::ParseFloatArg(args[i + 1], "y" + point, reply);
    if (!y) return -22;
    points->emplace_back(*x, *y);
  }
  const float x_first = points->front().first;
  const float x_last = points->back().first;
  if (x_first != 0.0f || x_last != 1.0f) {
    *reply = android::base::StringPrintf("x_first must be 0 and x_last must be 1, got %f, %f\n",
                                         x_first, x_last);
    return -22;
  }
  // A start of -1 lets the first x, already known to be 0, pass the test for rising values.
  // Strictly rising x with a last value of 1 also keeps every x within [0, 1] and excludes
  // duplicates.
  float previous = -1.0f;
  for (const auto& [x, y] : *points) {
    if (!(x > previous)) {
      *reply = "x should be increasing\n";
      return -22;
    }
    if (y < 0.0f || y > 1.0f) {
      *reply = "y should be in [0, 1]\n";
      return -22;
    }
    previous = x;
  }
  *reply = "input accepted\n";
  return 0;
}

// The actions capture `this`, so the object must stay in place for as long as they can be called.
// They take lock_ themselves around the shared state.
void TavoLtmRenderingConfig::OnDebugRegister() {
  sub_objects_["td"] = &tuning_data_;

  actions_["ForceLumeAve"] = [this](const std::string&, const Args& args) -> std::string {
    std::lock_guard lock(lock_);
    if (!args.empty()) {
      // The forced value stands for a 16-bit average picture level.
      std::string reply;
      // The range reaches below zero because a negative number removes the forced value: -1 clears
      // it, while 0 forces a level of 0.
      const std::optional<int64_t> n =
          ParseIntArg(args[0], "luma_ave", std::numeric_limits<int32_t>::min(), 0xFFFF, &reply);
      if (!n) return reply;
      if (*n < 0) {
        forced_luma_ave_.reset();
      } else {
        forced_luma_ave_ = static_cast<uint32_t>(*n);
      }
    }
    // The state after the command is reported, so a call without arguments serves as a query.
    return "force_luma_ave:" +
           (forced_luma_ave_ ? std::to_string(*forced_luma_ave_) : std::string("n/a")) + "\n";
  };

  actions_["ClearForceSrCurve"] = [this](const std::string&, const Args&) -> std::string {
    std::lock_guard lock(lock_);
    af_computer_.forced_sr_curve.reset();
    return "force sr curve cleared\n";
  };

  actions_["ClearForceLocalCurve"] = [this](const std::string&, const Args& args) -> std::string {
    std::lock_guard lock(lock_);
    // The forced curves are held by row, then by column. No argument clears them all, one clears a
    // row, and two or more clear the cell named by the first two.
    auto& forced = af_computer_.forced_local_curves;
    std::string reply;
    if (args.empty()) {
      forced.clear();
    } else if (args.size() == 1) {
      const std::optional<int> row = ReadRow(args, grid_rows_, &reply);
      if (!row) return reply;
      forced.erase(*row);
    } else {
      const std::optional<Cell> cell = ReadCell(args, grid_rows_, grid_cols_, &reply);
      if (!cell) return reply;
      // Looking the row up with find avoids creating an empty entry for a row that has no forced
      // curve.
      if (auto it = forced.find(cell->row); it != forced.end()) it->second.erase(cell->col);
    }
    return "force local curve updated\n";
  };

  actions_["ForceSrCurve"] = [this](const std::string&, const Args& args) -> std::string {
    ltm_algo::PointList points;
    std::string reply;
    // Parsing finishes before the lock is taken, and a refused list returns here with the earlier
    // forced curve still in place.
    if (ReadCurvePoints(args, 0, &points, &reply) != 0) return reply;
    std::lock_guard lock(lock_);
    af_computer_.forced_sr_curve = ltm_algo::InterpolateCurve(points);
    return reply;
  };

  actions_["DumpForceSrCurve"] = [this](const std::string&, const Args&) -> std::string {
    std::lock_guard lock(lock_);
    // An empty reply means that no curve is forced.
    if (!af_computer_.forced_sr_curve) return std::string();
    return CurveText(*af_computer_.forced_sr_curve);
  };

  actions_["DumpForceLocalCurve"] = [this](const std::string&, const Args& args) -> std::string {
    std::lock_guard lock(lock_);
    const auto& forced = af_computer_.forced_local_curves;
    if (args.empty()) {
      // Without arguments only the positions are listed, such as "[3 5] " for row 3 and column 5;
      // entries without a curve are left out.
      std::string out;
      for (const auto& [row, cells] : forced) {
        for (const auto& [col, curve] : cells) {
          if (curve) out += "[" + std::to_string(row) + " " + std::to_string(col) + "] ";
        }
      }
      return out;
    }
    if (args.size() != 2) return "param: [row col]\n";
    std::string reply;
    const std::optional<Cell> cell = ReadCell(args, grid_rows_, grid_cols_, &reply);
    if (!cell) return reply;
    const auto row = forced.find(cell->row);
    if (row == forced.end()) return std::string();
    const auto col = row->second.find(cell->col);
    // A missing column and an entry without a curve give the same empty reply.
    if (col == row->second.end() || !col->second) return std::string();
    return CurveText(*col->second);
  };

  actions_["DumpLocalCurve"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.size() != 2) return "param: row col\n";
    std::lock_guard lock(lock_);
    std::string reply;
    const std::optional<Cell> cell = ReadCell(args, grid_rows_, grid_cols_, &reply);
    if (!cell) return reply;
    return af_computer_.DumpLocalCurve(cell->row, cell->col, grid_cols_);
  };

  actions_["ForceLocalCurve"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.size() < 2) return "params: row col ...\n";
    int32_t rows = 0;
    int32_t cols = 0;
    {
      // The lock is held just long enough to copy the grid size, and the arguments are then parsed
      // without it.
      std::lock_guard lock(lock_);
      rows = grid_rows_;
      cols = grid_cols_;
    }
    std::string reply;
    const std::optional<Cell> cell = ReadCell(args, rows, cols, &reply);
    if (!cell) return reply;
    ltm_algo::PointList points;
    // The points start at index 2, after the row and the column.
    if (ReadCurvePoints(args, 2, &points, &reply) != 0) return reply;
    std::lock_guard lock(lock_);
    af_computer_.ForceLocalCurve(cell->row, cell->col, points);
    return reply;
  };

  actions_["FilterWeight"] = [this](const std::string&, const Args& args) -> std::string {
    if (args.size() > 1) return "params: [weight]\n";
    if (args.size() == 1) {
      std::string reply;
      const std::optional<int32_t> w = ParseInt32Arg(args[0], "weight", &reply);
      if (!w) return reply;
      // The test for values below 1 comes first, so a negative number never reaches the unsigned
      // comparison, where it would look huge.
      if (*w < 1 || static_cast<uint32_t>(*w) > kMaxFilterWeight) {
        return "weight is in range (0, " + std::to_string(kMaxFilterWeight) + "]\n";
      }
      // This lock ends with the enclosing block. The one below takes the same lock_ again, so the
      // two scopes must not overlap.
      std::lock_guard lock(lock_);
      filter_weight_ = static_cast<uint32_t>(*w);
    }
    std::lock_guard lock(lock_);
    return "af temporoal filter weight:" + std::to_string(filter_weight_) + "\n";
  };
}

}  // namespace lumetra::tavo
