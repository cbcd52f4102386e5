// Calibration-service transactions on a pipeline of the sample panel: the
// calls of the input (service_script.h) run one after the other on a
// service bound to a library with display 0 of data/sample_panel (copied
// into the target's device root), and the input ends with a frame and its
// present-time update, so that whatever the calls stored is used.
//
// A refused call (non-zero status) must leave everything a calibration tool
// can observe as it was: the pipeline dump, the replies of the reading
// operations (settings, locks, force-off flags, listings) and the files the
// service writes. The one exception is operation 230, whose records added
// before a failing one stay by design.
//
// Building the library takes long under the sanitizers, so it is kept from
// one input to the next while an input leaves nothing observable changed;
// otherwise (and after operation 230, whose ambient curves the dump does
// not show) the next input gets a new one. The device root's files are
// brought back before every input.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kest/incal/ddic_data.pb.h"
#include "service_script.h"
#include "support/pipeline_fixture.h"
#include "support/service_fixture.h"

namespace {

using namespace lumetra;

// Operations that only read, each asked with an empty request.
constexpr uint32_t kReadingOps[] = {1,   2,   3,   4,   5,   7,   8,   9,   10,  11,  231, 101,
                                    103, 105, 151, 153, 155, 201, 205, 251, 253, 255, 451, 453,
                                    455, 501, 503, 505, 551, 553, 555, 601, 603, 605, 653, 683,
                                    701, 703, 753, 803, 833, 853, 903, 913, 933, 943};

// Operations that change nothing whatever they are asked (reads of a
// setting, a table or the panel's listings), so that a call of one that
// succeeds needs no new observation.
bool OnlyReads(uint32_t op, size_t n) {
  switch (op) {
    case 103:
    case 104:
    case 153:
    case 154:
    case 203:
    case 204:
    case 253:
    case 254:
    case 453:
    case 454:
    case 503:
    case 504:
    case 553:
    case 603:
    case 653:
    case 683:
    case 703:
    case 704:
    case 753:
    case 803:
    case 833:
    case 853:
    case 903:
    case 913:
    case 933:
    case 943:
      return true;
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 10:
    case 11:
    case 231:
    case 101:
    case 105:
    case 151:
    case 155:
    case 201:
    case 205:
    case 251:
    case 255:
    case 451:
    case 455:
    case 501:
    case 505:
    case 551:
    case 555:
    case 601:
    case 605:
    case 701:
      return n == 0;
    default:
      return false;
  }
}

// The directories the service writes files into.
constexpr const char* kWrittenDirs[] = {"/mnt/vendor/persist/display", "/data/local/tmp"};

// Whether a DDIC data file holds no RGBW text, gamma lines or overwrite.
bool HoldsNothing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ddic_data::proto::Data data;
  return data.ParseFromString(bytes.str()) && !data.has_rgbw_data() && data.smooth_data().empty() &&
         !data.has_aical_rgbw_overwrite();
}

struct Fixture {
  fuzz::FuzzDeviceRoot root;
  std::unique_ptr<test::TavoLibrary> library;
  android::sp<test::TavoService> service;
  // The state part of the observation after the last new library's frame.
  std::string baseline;
  bool stale = true;

  Fixture() {
    root.CopyFrom(fuzz::SourceDir() + "/data/sample_panel");
    root.Snapshot();
  }

  void Frame() {
    DisplayScene scene =
        test::Scene({test::Layer(test::kSrgb), test::Layer(test::kP3), test::Layer(test::kHdr10)},
                    ColorMode::DISPLAY_P3);
    library->Update(int64_t{0}, scene);
    library->UpdatePresent(int64_t{0}, scene);
  }

  // What a calibration tool can see of the display: the dump and the
  // reading operations' replies.
  std::string State() {
    std::string out;
    if (auto pipeline = library->GetPipelineImpl(0)) pipeline->Dump(out, false);
    for (uint32_t op : kReadingOps) {
      std::vector<double> reply;
      const int status = service->LumetraTransaction(op, {}, &reply);
      out += "op " + std::to_string(op) + " " + std::to_string(status) + ":";
      for (double v : reply) out += " " + std::to_string(v);
      out += "\n";
    }
    return out;
  }

  // The files the service may write: name, size, inode and change time. A
  // DDIC data file that holds nothing counts as none (the panel readers
  // delete one when they meet it).
  std::string Files() const {
    std::string out;
    for (const char* dir : kWrittenDirs) {
      const std::string host = root.Host(dir);
      DIR* d = opendir(host.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = host + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (name.rfind("ddic_data", 0) == 0 && HoldsNothing(path)) continue;
        out += path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
      }
      closedir(d);
    }
    return out;
  }

  std::string Observe() { return State() + Files(); }

  void Renew() {
    service.clear();
    library.reset();
    library = std::make_unique<test::TavoLibrary>(std::vector<DisplayInfo>{test::SampleDisplay(0)});
    service = new test::TavoService(library.get());
    Frame();
    baseline = State();
    stale = false;
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

// Traps after naming the call and the first line that changed.
void RequireUnchanged(uint32_t op, int status, const std::string& before,
                      const std::string& after) {
  if (before == after) return;
  size_t at = 0;
  while (at < before.size() && at < after.size() && before[at] == after[at]) ++at;
  const size_t line = at == 0 ? std::string::npos : before.rfind('\n', at - 1);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  fprintf(stderr,
          "operation %u refused with %d changed what a tool sees:\n  before: %s\n  after:  %s\n",
          op, status, before.substr(start, before.find('\n', at) - start).c_str(),
          after.substr(start, after.find('\n', at) - start).c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<fuzz::ServiceCall> calls = fuzz::ReadServiceScript(data, size);
  if (calls.empty()) return 0;
  Fixture& f = TheFixture();
  f.root.Restore();
  if (f.stale) f.Renew();
  std::string current = f.baseline + f.Files();
  std::vector<double> previous;
  bool hidden_change = false;
  for (const fuzz::ServiceCall& call : calls) {
    const std::vector<double> request = fuzz::BuildServiceRequest(call, previous);
    std::vector<double> reply;
    const int status = f.service->LumetraTransaction(call.op, request, &reply);
    if (call.op == 230) hidden_change = true;
    if (status != 0 && call.op != 230) {
      RequireUnchanged(call.op, status, current, f.Observe());
    } else if (!OnlyReads(call.op, request.size())) {
      current = f.Observe();
    }
    previous = std::move(reply);
  }
  f.Frame();
  f.stale = hidden_change || f.State() != f.baseline;
  return 0;
}
