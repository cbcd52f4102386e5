// RGBW descriptor loading and decoding of the RGBW colour data text.
#include <android-base/logging.h>
#include <android-base/stringprintf.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "kest/incal/ddic_data.pb.h"
#include "kest/incal/ddic_reader.h"
#include "kest/incal/kest_rgbw_ddic_reader.h"
#include "platform/bounded_read.h"
#include "platform/device_path.h"

namespace lumetra::kest {
namespace {

using Vec3f = KestRgbwDdicReader::Vec3f;

// Turns the 96-character RGBW text into NBM and HBM tables under the control of a per-panel
// descriptor. DescriptorForPanel loads and checks the descriptor, and ReadDescThenParseRgbwData
// uses it to order the coordinates, assign groups to colours, scale the values and test
// chromaticity bounds. The number form, derived from panel type, revision and stage, must be the
// same in both, since it selects the coordinate order as well as the conversion. Tables are
// written before the final validity checks, so a -5 can still leave usable values for the caller.
// No state is kept here between calls except the published descriptor version.
enum class NumberForm { kChromaticity, kUnsignedTenths, kSignedTenths };

// Reads a descriptor file of at most kMaxDescriptorSize bytes. 0; -2 when it
// cannot be opened or is no regular file; another status of the bounded
// read after an ERROR line naming the reason.
int ReadDescriptor(const std::string& device_path, std::string* content) {
  constexpr size_t limit = KestRgbwDdicReader::kMaxDescriptorSize;
  const int status = platform::ReadRegularFile(platform::DevicePath(device_path), limit, content);
  // A missing file is not logged as an error here; the callers add their own line for any failure.
  if (status != 0 && status != -2) {
    LOG(ERROR) << "ddic xcal desc " << device_path << ": "
               << platform::ReadFailureText(status, limit);
  }
  return status;
}

bool OneOf(uint16_t t, std::initializer_list<uint16_t> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

// The first matching rule wins. Type 53 splits at revision 95 and never reaches the signed form,
// while type 96 is read as chromaticity at "proto1", unsigned tenths at "proto1p1" and signed
// tenths at later stages.
NumberForm FormOf(const DdicReaderInterface::PanelData& panel, const std::string& stage) {
  const uint16_t t = panel.panel_type;
  const bool family = OneOf(t, {96, 98, 100, 101, 102, 104});
  if (OneOf(t, {64, 66, 68, 69, 70, 72}) || (family && stage == "proto1") ||
      (t == 53 && panel.panel_revision <= 95)) {
    return NumberForm::kChromaticity;
  }
  if ((family && stage == "proto1p1") || (t == 53 && panel.panel_revision > 95)) {
    return NumberForm::kUnsignedTenths;
  }
  return NumberForm::kSignedTenths;
}

// Copies the first N values of a repeated field; false when it holds fewer.
template <typename T, size_t N, typename Field>
bool TakeFirst(const Field& field, std::array<T, N>& out, const char* name) {
  // Surplus values are ignored; a short list is refused before anything is copied.
  if (static_cast<size_t>(field.size()) < N) {
    LOG(ERROR) << "Invalid Rgbw DdicDescriptor, " << name << " holds " << field.size()
               << " values, expected " << N;
    return false;
  }
  std::copy_n(field.begin(), N, out.begin());
  return true;
}

// Four hexadecimal digits exactly; false for anything else.
bool ParseHex4(const char* p, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    // Stopping at the first bad character means a terminating zero also ends the reading. For
    // example, "1A2B" gives 6699.
    const int digit = DdicReader::HexDigit(p[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

// A failed group keeps zeros in xyz. The chromaticity is that of the raw reading: neither the HBM
// replacement nor the software factors change x and y, so the bounds test judges what the panel
// delivered.
struct Group {
  Vec3f xyz{};
  float x = 0;  // chromaticity
  float y = 0;
};

int ParseFailed(int status) {
  LOG(ERROR) << "Parsing RGBW data failed";
  return status;
}

}  // namespace

std::string KestRgbwDdicReader::DescriptorPath(const PanelData& panel, bool text) {
  return "/vendor/etc/displayconfig/lumetracal_desc_data_" + panel.name + (text ? ".txt" : ".pb");
}

bool KestRgbwDdicReader::DecodedInLibrary(uint16_t panel_type) {
  return OneOf(panel_type, {53, 64, 66, 68, 69, 70, 72});
}

// The division makes a non-zero y the caller's duty. For x 0.25, y 0.5 and Y 100 the result is 50,
// 100, 50.
void KestRgbwDdicReader::ConvertCieXyyToXyz(float x, float y, float Y, Vec3f& out) {
  out[0] = x * Y / y;
  out[1] = Y;
  out[2] = (1 - x - y) * Y / y;
}

int KestRgbwDdicReader::DescriptorForPanel(const PanelData& panel, RgbwDdicDescriptor& desc) {
  if (!DdicReaderInterface::PanelSupportsDdicRead(panel)) {
    LOG(ERROR) << "Unsupported panel for rgbw data read: " << panel.name;
    return -22;
  }
  ddic_data::proto::XcalDesc file;
  const std::string text_path = DescriptorPath(panel, true);
  // Readability alone selects the text form. Once it is chosen, a read or parse failure is
  // returned and the binary form is not tried.
  if (access(platform::DevicePath(text_path).c_str(), R_OK) == 0) {
    LOG(INFO) << "loading " << text_path;
    std::string content;
    if (const int status = ReadDescriptor(text_path, &content); status != 0) {
      LOG(ERROR) << "Error getting ddic xcal desc proto " << text_path;
      return status;
    }
    if (!google::protobuf::TextFormat::ParseFromString(content, &file)) {
      LOG(ERROR) << "failed to parse text " << text_path;
      return -61;
    }
    LOG(INFO) << "load text descriptor data successfully " << text_path;
  } else {
    const std::string pb_path = DescriptorPath(panel, false);
    LOG(INFO) << "loading " << pb_path;
    std::string content;
    if (const int status = ReadDescriptor(pb_path, &content); status != 0) {
      LOG(INFO) << "Error getting ddic xcal desc proto " << pb_path;
      return status;
    }
    if (!file.ParseFromString(content)) {
      LOG(ERROR) << "failed to parse binary " << pb_path;
      return -61;
    }
    LOG(INFO) << "load binary descriptor data successfully " << pb_path;
  }

  // Filling a local copy keeps desc unchanged when a later check fails.
  RgbwDdicDescriptor loaded;
  loaded.is_secondary = file.is_secondary();
  const std::string stage = DdicReader::PanelStage(panel);
  const bool chromaticity = FormOf(panel, stage) == NumberForm::kChromaticity;
  // Chromaticity forms take their order from coord_order, the tenths forms from coord_order_xyz,
  // so a file needs just the list its panel uses.
  if (!TakeFirst(file.color_read_idx(), loaded.color_read_idx, "color_read_idx") ||
      !TakeFirst(chromaticity ? file.coord_order() : file.coord_order_xyz(), loaded.coord_order,
                 chromaticity ? "coord_order" : "coord_order_xyz") ||
      !TakeFirst(file.optical_req(), loaded.optical_req, "optical_req")) {
    return -22;
  }

  LOG(DEBUG) << "panel stage " << stage;
  const auto& order = DdicReader::StageOrder();
  // The search starts at the panel's own stage and moves towards earlier ones, never later. A
  // "dvt" panel with entries for "pvt" and "evt1" therefore gets the "evt1" factors.
  auto it = std::find(order.begin(), order.end(), stage);
  bool found = false;
  for (; it != order.end() && !found; ++it) {
    auto entry = file.sw_offsets().find(*it);
    if (entry == file.sw_offsets().end()) continue;
    // A short entry fails the whole load; the search does not go on to an earlier stage.
    if (!TakeFirst(entry->second.offset(), loaded.sw_offset, "sw_offsets offset")) return -22;
    LOG(INFO) << "Use " << *it << "'s sw offsets";
    found = true;
  }
  if (!found) {
    LOG(WARNING) << "Offset is not found. Use default offset for panel stage " << stage;
    // Factors of 1 leave the decoded values as they are.
    loaded.sw_offset.fill(1.0f);
  }
  desc = loaded;
  DdicReaderInterface::SetDdicOffsetVersion(file.version());
  return 0;
}

int KestRgbwDdicReader::ReadDescThenParseRgbwData(const char* text, RgbwLut& nbm, RgbwLut& hbm,
                                                  const PanelData& panel) {
  RgbwDdicDescriptor desc;
  // The specific load status is folded into -22, so callers can tell a descriptor problem from
  // invalid data, which is -5.
  if (DescriptorForPanel(panel, desc) != 0) return -22;
  // Both lists are used as array indices below without further tests, so they must be
  // range-checked first.
  for (uint32_t idx : desc.color_read_idx) {
    if (idx >= 8) {
      LOG(ERROR) << "Invalid Rgbw DdicDescriptor, read idx out of bounds: " << idx;
      return -22;
    }
  }
  for (uint32_t c : desc.coord_order) {
    if (c >= 3) {
      LOG(ERROR) << "Invalid Rgbw DdicDescriptor, coord order out of bounds: " << c;
      return -22;
    }
  }

  const std::string stage = DdicReader::PanelStage(panel);
  const NumberForm form = FormOf(panel, stage);
  const uint16_t t = panel.panel_type;
  std::array<Group, 8> groups{};
  bool any_failed = false;
  for (size_t g = 0; g < 8; ++g) {
    uint32_t raw[3];
    for (size_t k = 0; k < 3; ++k) {
      // Group 2, value 1 starts at character 28. A bad digit returns at once with the outputs
      // untouched, unlike a failed group, which lets the remaining groups be decoded.
      if (!ParseHex4(text + 12 * g + 4 * k, raw[k])) {
        LOG(ERROR) << "Color data strtoul failed: " << EINVAL;
        return ParseFailed(-5);
      }
    }
    // An order of {2, 0, 1} takes the first coordinate from the group's third value, the second
    // from its first and the third from its second.
    const uint32_t a = raw[desc.coord_order[0]];
    const uint32_t b = raw[desc.coord_order[1]];
    const uint32_t c = raw[desc.coord_order[2]];
    Group& group = groups[g];
    bool failed = false;
    if (form == NumberForm::kChromaticity) {
      // A raw 3127 becomes 0.3127, while the luminance is taken unscaled.
      const float x = static_cast<float>(a / 10000.0);
      const float y = static_cast<float>(b / 10000.0);
      const float Y = static_cast<float>(c);
      group.x = x;
      group.y = y;
      // Skipping the conversion avoids a division by zero and leaves this group's luminance at 0,
      // which is what the type 69 recovery in KestRgbwDdicReader::Read looks for.
      if (y == 0) {
        LOG(ERROR) << "Color data has invalid y=0, x=" << x << " y=" << y << " Y=" << Y;
        failed = true;
      } else {
        LOG(DEBUG) << "xyY.x " << x << " .y " << y << " .Y " << Y;
        ConvertCieXyyToXyz(x, y, Y, group.xyz);
        LOG(DEBUG) << "xyz.X " << group.xyz[0] << " .Y " << group.xyz[1] << " .Z " << group.xyz[2];
      }
    } else {
      Vec3f v{};
      if (form == NumberForm::kUnsignedTenths) {
        v[0] = static_cast<float>(a / 10.0);
        v[1] = static_cast<float>(b / 10.0);
        // The colour follows from the position in the text, not from color_read_idx: groups 2 and
        // 3 count as red, 4 and 5 as green.
        const char colour = "wrgb"[g / 2];
        if ((t == 101 || t == 53) && (colour == 'r' || colour == 'g')) {
          if (c < 0x1000) {
            v[2] = static_cast<float>(c / 10.0);
          } else if (c >= 0xF000) {
            // The top digit F marks a negative value and the lower three digits hold its
            // magnitude, so 0xF014 is -2.0. This is not two's complement; values from 0x1000 to
            // 0xEFFF fit neither range and fail the group.
            v[2] = static_cast<float>(-static_cast<double>(c & 0xFFF) / 10.0);
          } else {
            failed = true;
          }
        } else {
          v[2] = static_cast<float>(c / 10.0);
        }
      } else {
        // Here the four digits are a 16-bit two's complement number, so 0xFFEC is -2.0.
        v[0] = static_cast<float>(static_cast<int16_t>(a)) / 10.0f;
        v[1] = static_cast<float>(static_cast<int16_t>(b)) / 10.0f;
        v[2] = static_cast<float>(static_cast<int16_t>(c)) / 10.0f;
      }
      if (!failed) {
        // Signed values can cancel to exactly 0, which would make the chromaticity divisions below
        // meaningless.
        const double sum = static_cast<double>(v[0]) + v[1] + v[2];
        if (sum == 0) {
          // No chromaticity: the group's values cancel out.
          LOG(ERROR) << "Color data has invalid X+Y+Z=0, X=" << v[0] << " Y=" << v[1]
                     << " Z=" << v[2];
          failed = true;
        } else {
          group.xyz = v;
          group.x = static_cast<float>(v[0] / sum);
          group.y = static_cast<float>(v[1] / sum);
        }
      }
    }
    any_failed = any_failed || failed;
  }

  std::string dump = "panel nbm rgbw data (without sw offset):\n";
  for (size_t k = 0; k < 8; ++k) {
    if (k == 4) dump += "panel hbm rgbw data (without sw offset):\n";
    const Vec3f& v = groups[desc.color_read_idx[k]].xyz;
    android::base::StringAppendF(&dump, "%c: x:%.3f y:%.3f z:%.3f\n", "wrgb"[k % 4], v[0], v[1],
                                 v[2]);
  }
  LOG(INFO) << dump;

  const std::string& s = stage;
  // At these stages the HBM readings are replaced by the NBM ones. This has to precede the
  // scaling, so that each HBM colour is the raw NBM value times its own HBM factors and not times
  // the NBM factors as well.
  if ((OneOf(t, {64, 66, 68, 69}) && (s == "mp" || s == "pvt")) ||
      (OneOf(t, {70, 72}) && (s == "mp" || s == "dvt" || s == "pvt"))) {
    for (size_t k = 0; k < 4; ++k) {
      groups[desc.color_read_idx[4 + k]].xyz = groups[desc.color_read_idx[k]].xyz;
    }
  }
  for (size_t k = 0; k < 8; ++k) {
    // A leading zero skips the whole triple instead of zeroing the colour. Triple 5, HBM red, uses
    // factors 15 to 17.
    if (desc.sw_offset[3 * k] == 0) continue;
    Vec3f& v = groups[desc.color_read_idx[k]].xyz;
    for (size_t i = 0; i < 3; ++i) v[i] *= desc.sw_offset[3 * k + i];
  }
  // Writing the outputs before the failure test below is deliberate in effect: Read repairs type
  // 69 panels from the values left behind by a -5.
  RgbwLut* out[2] = {&nbm, &hbm};
  for (size_t m = 0; m < 2; ++m) {
    out[m]->w = groups[desc.color_read_idx[4 * m + 0]].xyz;
    out[m]->r = groups[desc.color_read_idx[4 * m + 1]].xyz;
    out[m]->g = groups[desc.color_read_idx[4 * m + 2]].xyz;
    out[m]->b = groups[desc.color_read_idx[4 * m + 3]].xyz;
  }
  if (any_failed) {
    LOG(ERROR) << "Invalid ddic data";
    return ParseFailed(-5);
  }

  const auto& idx = desc.color_read_idx;
  for (uint32_t g = 0; g < 8; ++g) {
    size_t bounds;  // first index of the colour's bounds in optical_req
    // The loop runs over text groups, so the colour is found by looking up g in the descriptor.
    // With indices {0, 2, 4, 6, 1, 3, 5, 7}, group 3 matches idx[5] and gets the red bounds. A
    // group that matches no white, red or green index is tested against blue.
    if (g == idx[0] || g == idx[4]) {
      bounds = 12;
    } else if (g == idx[1] || g == idx[5]) {
      bounds = 0;
    } else if (g == idx[2] || g == idx[6]) {
      bounds = 4;
    } else {
      bounds = 8;
    }
    const float* req = &desc.optical_req[bounds];
    const char* axis[2] = {"x", "y"};
    const float value[2] = {groups[g].x, groups[g].y};
    for (int i = 0; i < 2; ++i) {
      const float lo = req[2 * i];
      const float hi = req[2 * i + 1];
      // Written so that a value that is not a number is out of bounds.
      if (!(lo <= value[i] && value[i] <= hi)) {
        LOG(ERROR) << "Rgbw data " << axis[i] << "[" << g << "]=" << value[i]
                   << " outside of bounds [" << lo << ", " << hi << "]";
        LOG(ERROR) << "Invalid ddic data";
        return ParseFailed(-5);
      }
    }
  }
  // The bounds covered the chromaticity from before scaling, so a software factor that is not
  // finite, or a product that overflows, is caught just here.
  for (const RgbwLut* lut : out) {
    for (const Vec3f* v : {&lut->w, &lut->r, &lut->g, &lut->b}) {
      for (float f : *v) {
        if (!std::isfinite(f)) {
          LOG(ERROR) << "Invalid ddic data";
          return ParseFailed(-5);
        }
      }
    }
  }
  return 0;
}

}  // namespace lumetra::kest
