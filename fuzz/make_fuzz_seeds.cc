// Writes the seed corpora of the fuzz targets: the sample panel's files and
// the fixture library's calibration files, whole and cut into one-table
// pieces (small inputs mutate faster), in the forms each target reads.
//
//   make_fuzz_seeds <output dir> <source dir>
//
// creates <output dir>/<target>/ for every target of this folder.
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "composer_frames.h"
#include "fuzz_support.h"
#include "kest/incal/aical_plugin.pb.h"
#include "kest/incal/ddic_data.pb.h"
#include "kest/service/kest_service_intf.h"
#include "pipeline_stages.h"
#include "platform/binder.h"
#include "service_script.h"
#include "stages/marl/marl_dpp_dtm.h"
#include "support/ddic_fixture.h"
#include "support/ddic_simulator.h"
#include "support/panel_fixture.h"
#include "support/smooth_cal_fixture.h"
#include "support/xcal_fixture.h"
#include "tavo/ltm/tavo_ltm_tuning_data.pb.h"

namespace {

using namespace lumetra;
using Calibration = proto::tavo::TavoLumetraCalibration;

// Turns fixture objects and sample files into numbered seed files, one directory per fuzz target.
// main gathers a list of calibrations and runs each through Pieces, AddStageTables and
// AddServiceRequests, so one calibration feeds the text, binary, whole-file, stage and service
// corpora. The remaining Add functions assemble seeds byte by byte for targets with a layout of
// their own, and a change of such a layout in a target has to be repeated here. Seeds leave
// through Corpus::Add, whose counter names the files, so the order of the calls decides which
// number a seed gets.
class Corpus {
 public:
  Corpus(const std::string& root, const std::string& name) : dir_(root + "/" + name) {
    // Missing parent directories are created too, and an existing directory is accepted; a failure
    // throws. Files already there stay, so a run that adds fewer seeds than the one before leaves
    // the higher numbers of the earlier run in place.
    std::filesystem::create_directories(dir_);
  }
  void Add(const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // Opening it truncates a file of the same name, and binary mode keeps the bytes as given.
    std::ofstream(dir_ + "/seed-" + std::to_string(count_++), std::ios::binary) << bytes;
  }

 private:
  std::string dir_;
  int count_ = 0;
};

// Wire form of a message. Protocol Buffers promise no order for map entries, so equal messages may
// give different bytes from one run to the next.
std::string Binary(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

std::string Text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

// The file cut into pieces of one kind of table each, all with its metadata.
std::vector<Calibration> Pieces(const Calibration& file) {
  // The result holds at least two pieces, even for an empty file: the metadata alone at the front
  // and the regamma tables at the end. A file with display, dpp and two modes that each have CGCs
  // gives 1 + 1 + 1 + 2 * 2 + 1 = 8.
  std::vector<Calibration> out;
  Calibration base;
  *base.mutable_metadata() = file.metadata();
  out.push_back(base);
  if (file.has_display()) {
    out.push_back(base);
    *out.back().mutable_display() = file.display();
  }
  if (file.has_dpp()) {
    out.push_back(base);
    *out.back().mutable_dpp() = file.dpp();
  }
  for (const auto& [mode, dqe] : file.dqes()) {
    out.push_back(base);
    // This reference points into the last element of out. The push_back for the CGC below may move
    // the elements, so the tables must be finished before that loop and the reference not used
    // after it.
    proto::tavo::Dqe& tables = (*out.back().mutable_dqes())[mode];
    tables = dqe;
    // The mode's other tables stay together in this piece. A CGC goes into a piece of its own
    // below, under the same mode name but without the rest of the mode.
    tables.clear_cgcs();
    // Map iteration has no fixed order, so which CGC comes first, and is therefore taken, may
    // differ between runs.
    for (const auto& [key, cgc] : dqe.cgcs()) {
      out.push_back(base);
      (*(*out.back().mutable_dqes())[mode].mutable_cgcs())[key] = cgc;
      break;  // one CGC per mode is enough of them
    }
  }
  // Added without a check for content: when the file has none of these three maps, this piece
  // equals the metadata-only one at the front.
  out.push_back(base);
  *out.back().mutable_lhbm_regammas() = file.lhbm_regammas();
  *out.back().mutable_rr_regammas() = file.rr_regammas();
  *out.back().mutable_comp_regamma_luts() = file.comp_regamma_luts();
  return out;
}

// Writes each table as one selector byte followed by its wire form, so a 20-byte message becomes a
// 21-byte seed. Selectors 0 to 7 follow the order in which AddServiceRequests unpacks the stages:
// eotf, degamma, oetf, regamma, cgc, gm, lm, dqe_ctrl.
void AddStageTables(const Calibration& file, Corpus& corpus) {
  auto add = [&](uint8_t selector, const google::protobuf::Message& m) {
    corpus.Add(std::string(1, static_cast<char>(selector)) + Binary(m));
  };
  // dpp() of a file without that field returns the default instance, whose maps are empty, so no
  // has_dpp() check is needed before these loops.
  for (const auto& [k, lut] : file.dpp().eotfs()) add(0, lut);
  for (const auto& [k, lut] : file.dpp().oetfs()) add(2, lut);
  for (const auto& [k, m] : file.dpp().gms()) add(5, m);
  for (const auto& [mode, dqe] : file.dqes()) {
    for (const auto& [k, lut] : dqe.degammas()) add(1, lut);
    for (const auto& [k, lut] : dqe.regammas()) add(3, lut);
    for (const auto& [k, lut] : dqe.cgcs()) {
      add(4, lut);
      // Stops after the first CGC of the mode, as Pieces does.
      break;
    }
    for (const auto& [k, m] : dqe.lms()) add(6, m);
    if (dqe.has_dqe_ctrl()) add(7, dqe.dqe_ctrl());
  }
  // Selector 8 is the display message here but a DTM request among the service seeds; the two
  // numberings agree from 0 to 7 and part after that.
  if (file.has_display()) add(8, file.display());
}

// Service requests in the layout of the service decoder target: selector,
// one size byte per view (0: as expected), values.
void AddServiceRequests(const Calibration& file, Corpus& corpus) {
  // The seed is the selector, `views` zero bytes and the encoded values. With two views and the
  // values 1 and 0.5 that is 1 + 2 + 5 + 9 = 17 bytes, since an integral value takes a tag and
  // four bytes and another one a tag and eight.
  auto add = [&](uint8_t selector, size_t views, const std::vector<double>& values) {
    std::string s(1, static_cast<char>(selector));
    s += std::string(views, '\0');
    for (double v : values) fuzz::AppendValue(s, v);
    corpus.Add(s);
  };
  const fuzz::PipelineStages& stages = fuzz::Stages();
  // The binding goes by position, so the names must keep the order of the members of
  // PipelineStages; a swap of two stages with the same interface could still compile. It has to
  // name every member, which is why dqe_ctrl appears although its request is written by hand in
  // AddFixedServiceRequests.
  const auto& [eotf, degamma, oetf, regamma, cgc, gm, lm, dqe_ctrl] = stages;
  for (const auto& [k, lut] : file.dpp().eotfs()) {
    auto c = std::make_unique<tavo::FlexSegLutConfig<129>>();
    std::vector<double> v;
    // Both steps report success as 0, and && keeps a config that was not filled from reaching
    // OutputToService. A table that fails either step gives no seed, so there may be fewer seeds
    // than tables.
    if (eotf.PopulateFromProto(*c, lut) == 0 && eotf.OutputToService(*c, v) == 0) add(0, 2, v);
  }
  for (const auto& [k, lut] : file.dpp().oetfs()) {
    auto c = std::make_unique<tavo::FlexSegLutConfig<65>>();
    std::vector<double> v;
    if (oetf.PopulateFromProto(*c, lut) == 0 && oetf.OutputToService(*c, v) == 0) add(2, 2, v);
  }
  for (const auto& [k, t] : file.dpp().gms()) {
    marl::MarlMatrix32::ConfigType c{};
    std::vector<double> v;
    // For the matrices the conversion from the message alone decides whether a seed is written.
    if (gm.PopulateFromProto(c, t) == 0) {
      gm.OutputToService(c, v);
      add(5, 2, v);
    }
  }
  for (const auto& [mode, dqe] : file.dqes()) {
    for (const auto& [k, lut] : dqe.degammas()) {
      auto c = std::make_unique<tavo::FlexSegLutConfig<129>>();
      std::vector<double> v;
      if (degamma.PopulateFromProto(*c, lut) == 0 && degamma.OutputToService(*c, v) == 0) {
        add(1, 2, v);
      }
    }
    for (const auto& [k, lut] : dqe.regammas()) {
      auto c = std::make_unique<tavo::TavoRegammaLut::ConfigType>();
      std::vector<double> v;
      // The stage's encoder fills the three channels one after the other, and a seed needs all of
      // them to succeed. The request has six views, two per channel, where a single curve such as
      // the degamma has two.
      const auto& tf = regamma.Encoder();
      if (tf.PopulateFromProto(c->r, lut.r()) == 0 && tf.PopulateFromProto(c->g, lut.g()) == 0 &&
          tf.PopulateFromProto(c->b, lut.b()) == 0 && regamma.OutputToService(*c, v) == 0) {
        add(3, 6, v);
      }
    }
    for (const auto& [k, lut] : dqe.cgcs()) {
      auto c = std::make_unique<marl::MarlCgc::ConfigType>();
      std::vector<double> v;
      if (cgc.PopulateFromProto(*c, lut) == 0 && cgc.OutputToService(*c, v) == 0) add(4, 3, v);
      // The break follows the first CGC whether or not it converted, so a mode can end up without
      // a CGC seed.
      break;
    }
    for (const auto& [k, t] : dqe.lms()) {
      marl::MarlMatrix16::ConfigType c{};
      std::vector<double> v;
      if (lm.PopulateFromProto(c, t) == 0) {
        lm.OutputToService(c, v);
        add(6, 2, v);
      }
    }
  }
}

// These requests do not depend on a calibration file, so main calls this once, after its loops
// over the files; inside a loop the same seeds would be written again for each file.
void AddFixedServiceRequests(Corpus& corpus) {
  auto add = [&](uint8_t selector, size_t views, const std::vector<double>& values) {
    std::string s(1, static_cast<char>(selector));
    s += std::string(views, '\0');
    for (double v : values) fuzz::AppendValue(s, v);
    corpus.Add(s);
  };
  // DQE control: per dither three low and three high words, then enable,
  // bypass, index type, frame mode and software index; the blending bits.
  add(7, 6, {1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 1, 1, 1, 0, 3, 10});
  // Each pass writes up to two seeds: a linear table converted by the stage (selector 8, or 9 for
  // delta), if the conversion succeeds, and a plain ramp (10, or 11 for delta) in any case.
  for (bool delta : {false, true}) {
    const marl::MarlDppDtm dtm(&marl::MarlDppDtm::BuiltInDefaults(), 24, delta);
    marl::MarlDppDtm::DtmConfigType c{};
    std::vector<double> v;
    if (dtm.PopulateLinear(c) == 0 && dtm.OutputToService(c, v) == 0) add(delta ? 9 : 8, 2, v);
    std::vector<double> lut;
    // The 33 points rise in steps of 524288: 0, 524288, 1048576 and so on up to 32 * 524288 =
    // 16777216. With delta set the last point is 524288 instead, the size of one step, while the
    // first 32 stay the same.
    for (int i = 0; i < 33; ++i) lut.push_back(i == 32 && delta ? 524288 : i * 524288.0);
    add(delta ? 11 : 10, 1, lut);
  }
  // Panel data: a gamut (12 values, mode, type), refresh-rate and LHBM nits
  // (rates, DBV, grey level, three luminances) and an LHBM regamma key.
  add(12, 1, {0.68, 0.31, 0.0, 0.24, 0.71, 0.04, 0.14, 0.05, 0.8, 0.31, 0.32, 0.36, 0, 1});
  // (The selector picks the panel-data decoder; its sixteens pick the call.)
  add(25, 1, {60, 120, 800, 255, 410.5, 420.25, 415, 1});
  // The same values as the seed before except for the second luminance, 820.25 in place of 420.25,
  // which puts it far from its neighbours 410.5 and 415.
  add(38, 1, {60, 120, 800, 255, 410.5, 820.25, 415, 1});
  // The selectors 12, 25, 38 and 51 each leave 12 when divided by 13 and contain 0, 1, 2 and 3
  // sixteens, so the four seeds share a decoder and differ in the call. A new panel-data seed has
  // to satisfy both conditions.
  add(51, 1, {60, 120, 100, 3199});
}

// A 16-bit length (little endian) and the bytes.
std::string Sized(const std::string& bytes) {
  // Longer input is cut to 65535 bytes, the most the 16-bit length can state, so the length
  // matches the bytes that follow. 300 bytes get the prefix 0x2c 0x01; 70000 bytes get 0xff 0xff
  // and lose their last 4465.
  const size_t n = bytes.size() < 0xffff ? bytes.size() : 0xffff;
  std::string out;
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(n >> 8);
  return out + bytes.substr(0, n);
}

// Calls of the service transaction target, one sequence per seed: every
// operation alone with an empty request, then sequences of the protocol's
// requests (a table read and stored back, locked, written into the factory
// file, deleted; settings; files; the panel's data).
void AddServiceScripts(Corpus& corpus) {
  using fuzz::ServiceCall;
  using Fill = fuzz::ServiceFill;
  // Appends the calls to one string, so a list of calls becomes a single seed and keeps its order.
  auto add = [&](const std::vector<ServiceCall>& calls) {
    std::string s;
    for (const ServiceCall& call : calls) fuzz::AppendServiceCall(s, call);
    corpus.Add(s);
  };
  for (uint32_t op : fuzz::ServiceOps()) add({{op, {}}});
  add({{0xffffffffu, {1}}, {10000, {}}, {554, {0, 10, 0}}});
  const std::vector<double> xyz = {0.6, 0.3, 0.05, 0.3, 0.6, 0.1, 0.15, 0.06, 0.8, 0.95, 1.0, 1.09};
  // Ends up with 15 values: the pair 0, 1, the twelve of xyz, and 2047. The calls 753 and 756 in
  // the gamut script pass the same pair again, so a change here must be made there too.
  std::vector<double> gamut = {0, 1};
  gamut.insert(gamut.end(), xyz.begin(), xyz.end());
  gamut.push_back(2047);
  // 24 values: a leading 0, which 703 and 706 pass as well, then 23 settings cycling through 0 to
  // 4. The count 23 is that of the DQE control seed in AddFixedServiceRequests, two dithers of 11
  // values and one value for the blending bits.
  std::vector<double> dqe_ctrl = {0};
  for (int i = 0; i < 23; ++i) dqe_ctrl.push_back(i % 5);
  // 25 values: a leading 1, then 24 rising from 0.1 in steps of 0.05 to 0.1 + 0.05 * 23 = 1.25.
  std::vector<double> overwrite = {1};
  for (int i = 0; i < 24; ++i) overwrite.push_back(0.1 + 0.05 * i);
  // Order matters inside a script. A call with Fill::kPreviousReply sends back what the call just
  // before it returned, so it must stay directly behind that read; a call put between the two
  // would change what is stored. Later calls also use the keys that earlier ones stored, locked or
  // deleted.
  const std::vector<std::vector<ServiceCall>> scripts = {
      {{103, {}},
       {103, {2}},
       {102, {2}, Fill::kPreviousReply},
       {101, {1, 2}},
       {101, {}},
       {105, {1}},
       {106, {2}},
       {101, {0}},
       {105, {0}}},
      {{102, {4}, Fill::kTransferRamps}, {103, {4}}, {101, {1, 4}}, {104, {}}, {104, {2}}},
      {{553, {}},
       {553, {0, 10, 0}},
       {552, {0, 10, 0}, Fill::kPreviousReply},
       {551, {1, 0, 10, 0}},
       {551, {}},
       {558, {0, 10, 0}},
       {559, {0, 10, 0}},
       {556, {0, 10, 0}},
       {555, {1}}},
      {{552, {1, 10, 3}, Fill::kCgcRamps}, {552, {0, 10, 1}}, {553, {1, 10, 3}}, {558, {2, 10, 0}}},
      {{603, {}},
       {603, {0, 0}},
       {602, {0, 1}, Fill::kPreviousReply},
       {601, {1, 0, 1}},
       {608, {0, 1}},
       {609, {0, 1}},
       {610, {0, 1}},
       {605, {1}}},
      {{602, {1, 2}, Fill::kRegammaRamps}, {602, {0, 3}}, {603, {1, 2}}},
      {{153, {}},
       {153, {1, 10}},
       {152, {1, 10}, Fill::kPreviousReply},
       {151, {1, 1, 10}},
       {154, {}},
       {154, {1, 10}},
       {156, {1, 10}},
       {155, {1}}},
      {{503, {}},
       {503, {0, 10, 10}},
       {502, {0, 10, 10}, Fill::kPreviousReply},
       {501, {1, 0, 10, 10}},
       {504, {0, 1, 10}},
       {506, {0, 10, 10}},
       {505, {1}}},
      {{453, {}},
       {453, {0, 2}},
       {452, {0, 2}, Fill::kPreviousReply},
       {451, {1, 0, 2}},
       {452, {1, 4}, Fill::kTransferRamps},
       {454, {0, 2}},
       {456, {0, 2}},
       {455, {1}}},
      {{253, {}},
       {253, {2}},
       {252, {2}, Fill::kPreviousReply},
       {251, {1, 2}},
       {252, {4}, Fill::kOetfRamps},
       {254, {2}},
       {256, {2}},
       {255, {1}}},
      {{703, {}}, {703, {0}}, {702, dqe_ctrl}, {701, {1, 0}}, {704, {1}}, {706, {0}}},
      {{204, {7}},
       {202, {}, Fill::kPreviousReply},
       {203, {0}},
       {201, {1}},
       {201, {}},
       {220, {7, 1000, 500, 1}},
       {205, {1}},
       {206, {}}},
      {{202, {7, 1000, 500, 0, 1, 0, 0}, Fill::kDtmRamps}, {203, {1}}},
      {{221, {1, 0, 1, 0, 1}}, {221, {0, 0, 0.5, 1, 0, 0.4, 1}}, {221, {}}, {221, {1, 0, 0.5}}},
      {{230, {100, 2, 500, 1, 2, 0, 1, 0, 1}},
       {231, {}},
       {230, {100, 2, 500, 1, 1, 0, 1}},
       {230, {10, 2, 600, 1, 2, 0, 1, 0, 1, 1000, 2, 900, 1, 2, 0, 1, 0, 1, 5, 5, 5}},
       {231, {0}}},
      {{652, {100, 200}, Fill::kRegammaRamps},
       {653, {}},
       {653, {100, 200}},
       {656, {100, 200}},
       {652, {100, 50}},
       {653, {100, 200, 300}}},
      {{682, {60, 120, 0, 4095}},
       {683, {}},
       {683, {60, 120, 0, 4095}},
       {688, {60, 120, 0, 4095}},
       {689, {60, 120, 0, 4095}},
       {686, {60, 120, 0, 4095}},
       {688, {60, 120, 200, 100}}},
      {{902, {60, 500}, Fill::kRegammaRamps},
       {903, {}},
       {903, {60, 500}},
       {913, {60, 500}},
       {906, {60, 500}},
       {932, {120, 60, 500}},
       {933, {}},
       {933, {120, 60, 500}},
       {938, {120, 60, 500}},
       {939, {120, 60, 500}},
       {943, {}},
       {936, {120, 60, 500}}},
      {{752, gamut}, {753, {}}, {753, {0}}, {753, {0, 1}}, {756, {0, 1}}, {756, {}}},
      {{802, {800, 255, 410.5, 420.25, 415}},
       {803, {}},
       {806, {800, 255}},
       {832, {60, 120, 800, 255, 410.5, 420.25, 415}},
       {833, {}},
       {833, {60, 120}},
       {836, {60, 120, 800, 255}},
       {836, {60, 120, 2047}}},
      {{852, {60, 120, 800, 255, 410.5, 420.25, 415}},
       {853, {}},
       {856, {60, 120, 800, 255}},
       {856, {}}},
      {{10001, {}},
       {10003, {}},
       {10002, {}},
       {10003, {}},
       {10011, {}},
       {10012, {}},
       {10099, {}},
       {10099, {}}},
      {{6, {}}, {10003, {}}, {10001, {}}, {6, {}}, {10003, {}}, {553, {}}},
      {{20002, {0}},
       {20002, overwrite},
       {20002, {0}},
       {20001, {}},
       {20002, {2}},
       {20002, {3}},
       {20000, {}}},
      {{2, {4}},
       {2, {8}},
       {3, {0}},
       {3, {1}},
       {4, {1}},
       {5, {1}},
       {7, {1}},
       {7, {3, 4}},
       {8, {0}},
       {9, {7, 0.005, 1000}},
       {9, {8, 500, 100}},
       {9, {7}},
       {10, {1.5}},
       {10, {0.5}},
       {11, {2}},
       {11, {1, 9}},
       {231, {1}}},
      {{1, {}}, {1, {7}}, {1, {0}}, {0, {}}, {1, {-1}}},
  };
  // One seed per script: spread over several seeds, the calls would lose the state and the replies
  // of the calls they build on.
  for (const auto& script : scripts) add(script);
}

// Requests to the transport from a client (the target's client-side
// layout: per message a descriptor byte, a 16-bit length and the bytes) and
// answers from a server.
void AddTransportFrames(Corpus& corpus) {
  // Builds one request: six little-endian 32-bit words (kind, code, zero, name length, data
  // length, descriptor count), then the name and the data. The header takes 24 bytes, so a request
  // to "lumetra" without data is 31 bytes long. The descriptor count is only a claim; how many are
  // attached is set by message() below.
  auto header = [](uint32_t kind, uint32_t code, const std::string& name, const std::string& data,
                   uint32_t fds) {
    std::string out;
    for (uint32_t v : {kind, code, 0u, static_cast<uint32_t>(name.size()),
                       static_cast<uint32_t>(data.size()), fds}) {
      // Writes the low byte first by shifting, so the bytes do not depend on the byte order of the
      // host.
      for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out + name + data;
  };
  auto parcel = [](const std::function<void(android::Parcel&)>& fill) {
    android::Parcel p;
    fill(p);
    // Copies the bytes out while the parcel still exists; they belong to it and go away when the
    // lambda returns.
    return std::string(reinterpret_cast<const char*>(p.data()), p.dataSize());
  };
  // A parcel carries no field names, so the reader must take the values in the order written:
  // interface token, operation number, arguments.
  const std::string call = parcel([](android::Parcel& p) {
    p.writeInterfaceToken(svc::ILumetraService::descriptor());
    p.writeUint32(103);
    p.writeDoubleVector({1, 2, 3});
  });
  const std::string dump = parcel([](android::Parcel& p) {
    p.writeInt32(0);  // the descriptor attached first
    // The number of argument strings that follow; it has to change along with them.
    p.writeInt32(1);
    p.writeString16(android::String16("-v"));
  });
  const std::vector<std::string> requests = {
      header(1, 0, "lumetra", "", 0),
      header(2, 1, "lumetra", call, 0),
      header(2, android::IBinder::INTERFACE_TRANSACTION, "lumetra", "", 0),
      header(2, android::IBinder::PING_TRANSACTION, "lumetra", "", 0),
      header(2, android::IBinder::DUMP_TRANSACTION, "lumetra", dump, 1),
      header(3, 0, "", "", 0),
      header(2, 1, "nothing", call, 0),
      header(9, 0, "", "", 0),
      header(2, 1, "lumetra", call, 3),
  };
  auto message = [](const std::string& bytes, int fds) {
    return std::string(1, static_cast<char>(fds)) + Sized(bytes);
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    // Positions count here. Request 4 is the dump, whose header states one descriptor and gets
    // one; request 8 states three and gets two, a mismatch made on purpose. An entry inserted into
    // the list above shifts these indices.
    const int fds = i == 4 ? 1 : i == 8 ? 2 : 0;
    // The leading zero byte marks the client-side layout, as against "\1" for the server answers
    // below. It needs the count constructor, because the literal "\0" converted to a string would
    // be empty.
    corpus.Add(std::string(1, '\0') + message(requests[i], fds));
  }
  // Two requests in one message, one request in two messages, five
  // descriptors with one.
  corpus.Add(std::string(1, '\0') + message(requests[0] + requests[1], 0));
  // The cut falls inside the name: 24 header bytes and the first six letters of "lumetra" make 30.
  // The first message thus holds a whole header but neither the full name nor the data.
  corpus.Add(std::string(1, '\0') + message(requests[1].substr(0, 30), 0) +
             message(requests[1].substr(30), 0));
  // Five descriptors are attached although the header of the dump request states one.
  corpus.Add(std::string(1, '\0') + message(requests[4], 5));

  // An answer is the status and the data length, both little-endian 32-bit words, then the data.
  // The cast keeps the bits of a negative status, so -2 is written as fe ff ff ff.
  auto answer = [](int32_t status, const std::string& data) {
    std::string out;
    for (uint32_t v : {static_cast<uint32_t>(status), static_cast<uint32_t>(data.size())}) {
      for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out + data;
  };
  const std::string descriptor =
      parcel([](android::Parcel& p) { p.writeString16(svc::ILumetraService::descriptor()); });
  const std::string reply = parcel([](android::Parcel& p) {
    p.writeInt32(0);
    p.writeDoubleVector({4, 5});
  });
  // The count 1 must match the number of strings written after it.
  const std::string names = parcel([](android::Parcel& p) {
    p.writeInt32(1);
    p.writeString16(android::String16("lumetra"));
  });
  // The answers to the client's look-up, descriptor, call, dump and listing.
  corpus.Add("\1" + answer(0, "") + answer(0, descriptor) + answer(0, reply) + answer(0, "") +
             answer(0, names));
  // From here on the conversation breaks off, a little later in each seed: at the look-up here,
  // then at the call once look-up and descriptor have succeeded, and last inside the data of a
  // call that reports success.
  corpus.Add("\1" + answer(-2, ""));
  corpus.Add("\1" + answer(0, "") + answer(0, descriptor) + answer(-22, ""));
  // Six bytes keep the leading int32 and half of the vector's 32-bit length. The length in the
  // answer is that of the cut data, so the frame is complete and the shortage shows when the
  // parcel is read.
  corpus.Add("\1" + answer(0, "") + answer(0, descriptor) + answer(0, reply.substr(0, 6)));
}

// Panel replies for the DDIC target: secondary sample panel or a primary
// one, extinfo, RGBW text, descriptor, faults, gamma replies.
void AddDdicReplies(Corpus& corpus) {
  const test::PanelModel model = test::PanelModel::Sample();
  const test::MeasuredRgbw measured = test::MeasureRgbw(model);
  std::string wide_desc, desc_text, desc_binary;
  google::protobuf::TextFormat::PrintToString(test::WideXcalDesc(), &wide_desc);
  test::RgbwTextLayout layout;
  google::protobuf::TextFormat::PrintToString(test::BuildXcalDesc(measured, layout), &desc_text);
  test::BuildXcalDesc(measured, layout).SerializeToString(&desc_binary);
  // A descriptor whose build-stage factors make the high-brightness white
  // overflow.
  ddic_data::proto::XcalDesc huge = test::BuildXcalDesc(measured, layout);
  // 1e38 is still a finite float, as the largest is about 3.4e38; it takes a multiplication by
  // more than about 3.4 to overflow. The three large factors go in at i = 12, 13 and 14, the first
  // three of the second dozen, and the others are 1 and change nothing.
  auto& offsets = (*huge.mutable_sw_offsets())["proto1p1"];
  for (int i = 0; i < 24; ++i) offsets.add_offset(i >= 12 && i < 15 ? 1e38f : 1.0f);
  std::string huge_text;
  google::protobuf::TextFormat::PrintToString(huge, &huge_text);
  // One simulated panel: `type` and `revision` go into the extinfo text, `form` sets how the RGBW
  // text is written, and `desc`, `faults` and `gamma` are copied into the seed as bytes.
  struct Case {
    bool secondary;
    int type;
    int revision;
    test::RgbwForm form;
    std::string desc;
    std::string faults;
    std::vector<std::string> gamma;
  };
  const std::vector<Case> cases = {
      {true, 70, 17, test::RgbwForm::kChromaticity, "", "", {}},
      {true, 70, 17, test::RgbwForm::kChromaticity, "", std::string(1, '\4') + '\5', {}},
      {true, 70, 17, test::RgbwForm::kChromaticity, "", "", {"", "zz", std::string(1537, '0')}},
      {true, 68, 17, test::RgbwForm::kUnsignedTenths, desc_text, "", {}},
      {false, 69, 1, test::RgbwForm::kChromaticity, desc_text, "", {}},
      {false, 69, 1, test::RgbwForm::kChromaticity, huge_text, "", {}},
      {false, 72, 2, test::RgbwForm::kSignedTenths, desc_binary, "", {}},
      {false, 53, 3, test::RgbwForm::kChromaticity, wide_desc, "\1\2\3", {}},
      {false, 64, 0, test::RgbwForm::kSignedTenths, wide_desc, "", {}},
      {false, 66, 0, test::RgbwForm::kSignedTenths, wide_desc, "", {}},
  };
  for (const Case& c : cases) {
    test::RgbwTextLayout l;
    l.form = c.form;
    // Bit 0 marks the secondary panel, bit 1 a descriptor in wire form. Bit 1 is found by
    // comparing contents with desc_binary, so a case with another binary descriptor would need
    // this test extended. The desc_binary case above is on a primary panel and gets 2.
    const int flags = (c.secondary ? 1 : 0) | (c.desc == desc_binary ? 2 : 0);
    std::string s(1, static_cast<char>(flags));
    s += Sized(test::DdicSimulator::ExtinfoText(c.type, c.revision));
    s += Sized(test::EncodeRgbwText(l, measured));
    s += Sized(c.desc) + Sized(c.faults);
    // The gamma replies come last because their number varies: no count is written, and the list
    // runs to the end of the seed.
    for (const std::string& g : c.gamma) s += Sized(g);
    corpus.Add(s);
  }
}

// DDIC data files of the sample's second display.
void AddDdicDataFiles(const std::string& sample, Corpus& corpus) {
  ddic_data::proto::Data data;
  // Without a readable sample there is nothing to vary, so the corpus directory stays empty.
  if (!data.ParseFromString(sample)) return;
  // The sample goes in byte for byte; the variants below are copies of the parsed message, each
  // with one part changed, and are serialized again.
  corpus.Add(sample);
  auto add = [&](const ddic_data::proto::Data& d) {
    std::string bytes;
    d.SerializeToString(&bytes);
    corpus.Add(bytes);
  };
  ddic_data::proto::Data rgbw_only = data;
  rgbw_only.clear_smooth_data();
  add(rgbw_only);
  ddic_data::proto::Data smooth_only = data;
  smooth_only.clear_rgbw_data();
  add(smooth_only);
  ddic_data::proto::Data with_overwrite = data;
  auto* overwrite = with_overwrite.mutable_aical_rgbw_overwrite();
  // Gives all eight colours, white, red, green and blue at both brightness levels, the same
  // values, which add up to 1.
  for (auto* lut : {overwrite->mutable_rgbw_nbm(), overwrite->mutable_rgbw_hbm()}) {
    for (auto* c : {lut->mutable_w(), lut->mutable_r(), lut->mutable_g(), lut->mutable_b()}) {
      c->set_x(0.3f);
      c->set_y(0.3f);
      c->set_z(0.4f);
    }
  }
  add(with_overwrite);
  ddic_data::proto::Data other = data;
  // Everything but the panel name stays the sample's, so the name is the one thing that can make a
  // reader treat this file differently.
  other.mutable_metadata()->set_panel("kalvor-other-vumo");
  add(other);
  ddic_data::proto::Data short_lines = data;
  // Binding by reference shortens the lines inside the message; a copy would leave it as it was.
  // The size is halved rounding down, so 7 becomes 3.
  for (auto& [index, line] : *short_lines.mutable_smooth_data()) line.resize(line.size() / 2);
  add(short_lines);
  add(ddic_data::proto::Data());
}

// LTM tuning files: the sample's, each mode alone, one without its panel
// name, one whose description is not UTF-8.
void AddLtmTuning(const std::string& sample_text, Corpus& text, Corpus& binary) {
  ::lumetra::tavo::ltm::proto::CorvoLtmTuningData tuning;
  if (!google::protobuf::TextFormat::ParseFromString(sample_text, &tuning)) return;
  // Starts with the whole tuning; one file per mode and the unnamed one follow. Three modes give 1
  // + 3 + 1 = 5 files, each written to both corpora.
  std::vector<::lumetra::tavo::ltm::proto::CorvoLtmTuningData> files = {tuning};
  for (const auto& [mode, data] : tuning.tuning_data()) {
    auto one = tuning;
    // Clearing the modes on a copy keeps the description and the panel name, so each single-mode
    // file is otherwise like the sample.
    one.clear_tuning_data();
    (*one.mutable_tuning_data())[mode] = data;
    files.push_back(one);
  }
  auto unnamed = tuning;
  unnamed.clear_panel_name();
  files.push_back(unnamed);
  for (const auto& file : files) {
    text.Add(Text(file));
    binary.Add(Binary(file));
  }
  // The doubled backslash leaves the escape \xf0 in the file, and the text parser turns it into
  // the byte 0xf0. That byte announces three more, which are missing, so ValidUtf8 in the LTM
  // tuning target returns false and the target tolerates the failed load.
  text.Add(
      "desc: \"\\xf0\"\npanel_name: \"sample-oled-a1\"\ntuning_data { key: \"default\" value { } "
      "}\n");
}

// Cross-calibration inputs: the parameter file, a pool record changed in
// place, a pool cut short, the CGC pool changed.
void AddXcalInputs(Corpus& corpus) {
  test::PanelModel model = test::PanelModel::Sample();
  std::string params;
  test::BuildAiCalParams(model).SerializeToString(&params);
  corpus.Add(std::string(1, '\0') + params);
  // '\10' is an octal escape, the byte 8. The same parameters are thus written under two different
  // leading bytes, 0 and 8.
  corpus.Add(std::string(1, '\10') + params);
  // Builds the parameters anew for each variant, so a change made by f does not carry over to the
  // next one.
  auto param_variant = [&](const std::function<void(aical::proto::AiCalibrationParameters&)>& f) {
    aical::proto::AiCalibrationParameters p = test::BuildAiCalParams(model);
    f(p);
    std::string bytes;
    p.SerializeToString(&bytes);
    corpus.Add(std::string(1, '\10') + bytes);
  };
  param_variant([](auto& p) { p.clear_golden_regamma(); });
  const std::vector<float> nbm = test::BuildRegammaPool(model, false);
  const std::vector<float> cgc = test::BuildCgcPool(model);
  // Copies `count` floats from the start of record `index`, where `floats` is the length of one
  // record. The caller must keep index * floats + count within the pool, as nothing is checked
  // here. The floats keep the byte order of the host.
  auto record = [](const std::vector<float>& pool, size_t index, size_t floats, size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(pool.data() + index * floats);
    return std::string(bytes, count * sizeof(float));
  };
  // A regamma record has 12 + 3 * 257 = 783 floats, or 3132 bytes. The first seed carries record 0
  // whole; the second sets bit 2 of the leading byte and carries 40 floats, 160 bytes, of record
  // 3. The two bytes after the leading one repeat the record index, and their length is given
  // explicitly because they contain zeros.
  for (uint8_t file : {1, 2}) {
    corpus.Add(std::string(1, static_cast<char>(file)) + std::string("\0\0", 2) +
               record(nbm, 0, 12 + 3 * 257, 12 + 3 * 257));
    corpus.Add(std::string(1, static_cast<char>(file | 4)) + std::string("\3\0", 2) +
               record(nbm, 3, 12 + 3 * 257, 40));
  }
  // The CGC pool has longer records, 12 + 3 * 4913 = 14751 floats, so just the first 200 of record
  // 0 go in here and the first 12 of record 5 below.
  corpus.Add(std::string(1, '\3') + std::string("\0\0", 2) + record(cgc, 0, 12 + 3 * 4913, 200));
  corpus.Add(std::string(1, '\7') + std::string("\5\0", 2) + record(cgc, 5, 12 + 3 * 4913, 12));
}

// Plugin replies: both exit statuses, then the two frames.
void AddPluginReplies(Corpus& corpus) {
  const test::MeasuredRgbw measured = test::MeasureRgbw(test::PanelModel::Sample());
  // A frame is a 16-byte command name padded with zeros, a four-byte length and the payload. The
  // replace() swaps in as many bytes as it removes, which keeps the field at 16 as long as the
  // name is no longer than that; "build_number" leaves four zeros.
  auto frame = [](const char* command, const aical::plugin::proto::Response& response) {
    std::string payload;
    response.SerializeToString(&payload);
    std::string out(16, '\0');
    out.replace(0, strlen(command), command);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    // The length goes high byte first, unlike the little-endian lengths of Sized() and the
    // transport frames: 300 is written as 00 00 01 2c.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out + payload;
  };
  auto set = [](const test::RgbwXyz& in, aical::plugin::proto::RgbwLut* out) {
    // The order of this array must match the colour index of RgbwXyz, since both are read with the
    // same c.
    aical::plugin::proto::CieXYZ* colours[4] = {out->mutable_w(), out->mutable_r(),
                                                out->mutable_g(), out->mutable_b()};
    for (int c = 0; c < 4; ++c) {
      colours[c]->set_x(static_cast<float>(in[c][0]));
      colours[c]->set_y(static_cast<float>(in[c][1]));
      colours[c]->set_z(static_cast<float>(in[c][2]));
    }
  };
  aical::plugin::proto::Response decoded;
  decoded.set_msg("decoded");
  set(measured.nbm, decoded.mutable_rgbw_lut_nbm());
  set(measured.hbm, decoded.mutable_rgbw_lut_hbm());
  aical::plugin::proto::Response build;
  build.set_msg("fuzz-build-1");
  aical::plugin::proto::Response error;
  error.set_status(7);
  error.set_msg("plugin error");
  aical::plugin::proto::Response nbm_only = decoded;
  nbm_only.clear_rgbw_lut_hbm();
  aical::plugin::proto::Response nan = decoded;
  nan.mutable_rgbw_lut_nbm()->mutable_r()->set_y(std::numeric_limits<float>::quiet_NaN());
  const std::string good = frame("request", decoded);
  const std::string build_frame = frame("build_number", build);
  auto add = [&](uint8_t exit_request, uint8_t exit_build, const std::string& request,
                 const std::string& build_reply) {
    corpus.Add(std::string(1, static_cast<char>(exit_request)) +
               std::string(1, static_cast<char>(exit_build)) + Sized(request) + Sized(build_reply));
  };
  add(0, 0, good, build_frame);
  add(0, 0, good, frame("build_number", error));
  add(1, 0, good, build_frame);
  add(2, 2, good, build_frame);
  add(0, 0, frame("request", error), build_frame);
  add(0, 0, frame("request", nbm_only), build_frame);
  add(0, 0, frame("request", nan), build_frame);
  // Ends within the 16-byte command name, before the length field. Sized() states the cut length,
  // so it is the plugin frame that is short and not the seed around it.
  add(0, 0, good.substr(0, 10), build_frame);
  // Drops the last three bytes of the payload while the length in the frame still states all of
  // them; the next seed does the reverse, with eight bytes more than stated.
  add(0, 0, good.substr(0, good.size() - 3), build_frame);
  add(0, 0, good + "trailing", build_frame);
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output dir> <source dir>\n", argv[0]);
    return 2;
  }
  // Comes before the fixtures and parsers run, so that their messages do not fill the output.
  fuzz::SilenceLogs();
  const std::string out = argv[1];
  const std::string source = argv[2];
  Corpus text(out, "calfile_text_fuzzer"), binary(out, "calfile_binary_fuzzer"),
      check(out, "whole_file_check_fuzzer"), keys(out, "key_parser_fuzzer"),
      stage_file(out, "stage_file_decoder_fuzzer"),
      stage_service(out, "stage_service_decoder_fuzzer");

  // The fixture library's files, and the whole-file check's faults.
  const test::PanelModel model = test::PanelModel::Sample();
  std::vector<Calibration> files = {test::BuildFactoryCalibration(model),
                                    test::BuildGoldenCalibration(model),
                                    test::BuildColorData(model), test::BuildPanelConfig(model),
                                    test::BuildCompleteCalibration(model)};
  // The sample panel as checked in.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(source + "/data/sample_panel")) {
    // The iterator gives no fixed order, so the numbers of the sample's seeds may differ between
    // machines.
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    const std::string bytes = ReadAll(path);
    Calibration m;
    // The wire parser keeps fields it does not know instead of refusing them, so a .pb file of
    // another message type can pass here. The text parser below refuses unknown field names and is
    // the stricter filter. What a failed parse left in m is dropped with it.
    if (path.ends_with(".pb") && m.ParseFromString(bytes)) {
      binary.Add(bytes);
      files.push_back(m);
    } else if (path.ends_with(".txt") && google::protobuf::TextFormat::ParseFromString(bytes, &m)) {
      text.Add(bytes);
      files.push_back(m);
    }
  }
  for (const Calibration& file : files) {
    for (const Calibration& piece : Pieces(file)) {
      text.Add(Text(piece));
      binary.Add(Binary(piece));
      check.Add(Binary(piece));
    }
    // Takes the whole file and not the pieces, because both functions already go table by table
    // and the pieces would repeat the same tables.
    AddStageTables(file, stage_file);
    AddServiceRequests(file, stage_service);
  }
  // Each fault starts from a fresh calibration, so faults do not add up; one that ApplyFault()
  // reports as not applied is skipped. The result is cut up as well, which separates the faulty
  // table from most of the others.
  for (test::CalFault fault : test::AllCalFaults()) {
    Calibration m = test::BuildCompleteCalibration(model);
    if (!test::ApplyFault(m, fault)) continue;
    for (const Calibration& piece : Pieces(m)) check.Add(Binary(piece));
  }
  AddFixedServiceRequests(stage_service);

  // Besides names and standard pairs, these probe the number pairs: hexadecimal, signs and spaces,
  // a missing side, and 2147483647 next to 2147483648, the largest 32-bit int and one above it.
  for (const char* key :
       {"BM_NOMINAL", "BM_HBM", "STANDARD_BT709,LUT3D_TARGET_P3_NATIVE",
        "STANDARD_DCI_P3,LUT3D_TARGET_P3_ADAPTIVE", "STANDARD_BT709,STANDARD_DCI_P3",
        "STANDARD_BT709,STANDARD_UNSPECIFIED", "100,3199", "0x10, 0x20", " +60 , 800", "-1,2",
        "2147483647,0", "2147483648,0", "0x,1", "1,", ",1", "", "TRANSFER_SRGB"}) {
    keys.Add(key);
  }

  // Debug commands, one family per seed: 'h' picks the histogram root, 'r'
  // the rendering root; tabs separate selector, action and arguments.
  Corpus commands(out, "debug_command_fuzzer");
  // Neighbouring literals without a comma between them join into one seed, so the commas decide
  // where a seed ends. Inside a seed, \n separates the commands, which build on each other, as
  // when a forced curve is set and then dumped.
  for (const char* seed : {
           "h\tList\nh\tGrid\t6\t8\nh\tDump\t-spaces\t4",
           "r\tList\nrtd\tList\nrtd.tuning_data[0]\tDump\t-brief\nrtd.tuning_data.default\tList",
           "r\tForceLumeAve\t300\nr\tFilterWeight\t1024\nr\tForceSrCurve\t0\t0\t0.5\t0.7\t1\t1"
           "\nr\tDumpForceSrCurve",
           "r\tForceLocalCurve\t1\t2\t0\t0\t1\t1\nr\tDumpForceLocalCurve\nr\tDumpLocalCurve\t1"
           "\t2\nr\tClearForceLocalCurve\t1",
           "rtd\tEnable\t1\nrtd\tActivateMode\tdefault\nrtd\tForceLux\t100\nrtd\tForceNits\t200"
           "\nrtd\tDesc\tnew desc",
           "rtd\tAddGlobalIntensity\t100\t0.5\nrtd\tAddLocalIntensity\t100\t0.5\nrtd"
           "\tRemoveGlobalIntensity\t100\nrtd\tResetModeData\tdefault",
           "rtd.tuning_data[0]\tEnableLocalCurve\t1\nrtd.tuning_data[0]\tHistOffset\t20\n"
           "rtd.tuning_data[0]\tUpdateAplThresholds\t128\t576\t1600\t2560",
           "rtd.tuning_data[0].global[0].sr_params\tDump\nrthis.this\tList\nrtd.tuning_data[]"
           "\tList\nrtd.tuning_data[1\tList",
       }) {
    commands.Add(seed);
  }
  // The debug commands' Save and Load: a tuning changed, saved, changed
  // again and loaded back, in both forms.
  for (const char* seed : {
           "rtd\tDesc\tsaved desc\nrtd\tSave\tf0\t--text\nrtd\tDesc\tother\nrtd\tLoad\tf0\t--text"
           "\nrtd\tDump",
           "rtd.tuning_data[0]\tEnableLocalCurve\t1\nrtd\tSave\tf01\nrtd\tResetModeData\tdefault"
           "\nrtd\tLoad\tf01\nrtd.tuning_data[0]\tDump",
           "rtd\tLoad\tf012\nrtd\tSave\nrtd\tLoad\nrtd\tSave\tf0\t--text\nrtd\tLoad\tf0",
       }) {
    // The same Corpus object as above, so the numbering goes on and these seeds do not overwrite
    // the earlier ones.
    commands.Add(seed);
  }

  Corpus service(out, "service_transaction_fuzzer");
  AddServiceScripts(service);
  Corpus transport(out, "binder_transport_fuzzer");
  AddTransportFrames(transport);
  Corpus ddic(out, "ddic_reply_fuzzer");
  AddDdicReplies(ddic);
  const std::string panel = source + "/data/sample_panel";
  Corpus ddic_file(out, "ddic_data_file_fuzzer");
  AddDdicDataFiles(ReadAll(panel + "/mnt/vendor/persist/display/ddic_data1.pb"), ddic_file);
  Corpus lut(out, "smooth_cal_lut_fuzzer");
  for (const char* name : {"kalvor-sample-vumo", "sample-oled-a1"}) {
    lut.Add(ReadAll(panel + "/vendor/etc/displayconfig/smoothcal_lut_data-" + name + ".txt"));
  }
  // The fixture's table is added whatever the two reads above returned.
  lut.Add(test::BuildSampleSmoothCalLut());
  Corpus ltm_text(out, "ltm_tuning_text_fuzzer"), ltm_binary(out, "ltm_tuning_binary_fuzzer");
  AddLtmTuning(ReadAll(panel + "/vendor/etc/displayconfig/ltm_td_sample-oled-a10.txt"), ltm_text,
               ltm_binary);
  Corpus xcal(out, "xcal_input_fuzzer");
  AddXcalInputs(xcal);
  Corpus plugin(out, "aical_plugin_reply_fuzzer");
  AddPluginReplies(plugin);

  // Inference models: the cross-calibration's regamma and CGC models, a
  // small one, and each of them with one field changed the way that once
  // took the runtime down.
  Corpus models(out, "model_loader_fuzzer");
  test::XcalModelSpec small = test::RegammaModelSpec();
  small.table_floats = 5;
  small.neighbour_input_first = true;
  small.rgbw_weight = 0.01f;
  // Each of the three specs gives one sound model and one per fault. The copy inside the loop
  // keeps the faults apart, so a model never carries two.
  for (const test::XcalModelSpec& base : {test::RegammaModelSpec(), test::CgcModelSpec(), small}) {
    models.Add(test::BuildXcalModel(base));
    for (test::XcalModelFault fault : test::AllXcalModelFaults()) {
      test::XcalModelSpec spec = base;
      spec.fault = fault;
      models.Add(test::BuildXcalModel(spec));
    }
  }

  // Scene scripts: the composer's own, and short ones at the bounds of
  // what a script may ask (layer count, gain entries, every mode field)
  // or just past them.
  Corpus scenes(out, "scene_script_fuzzer");
  scenes.Add(composer::DefaultScript());
  // The limits come in pairs: "layers 32" with layer 31, the last index, against "layers 33" in a
  // seed of its own. The value 1e40 is beyond the range of a float, though a double can hold it.
  for (const char* seed : {
           "layers 32\nlayer 31 dataspace 0x9C60000\nset hdr_layer_state 1\nframe many\n",
           "layer 0 gain 2049\nframe gains\nlayer 0 gain 0\nframe none\n",
           "set color_mode 0\nset force_hdr 1\nlayer 0 dataspace 0xA060000\nframe native\n",
           "set cv_enabled 1\nset cv_intensity 50\nset lux 20000\nframe\nrepeat 8\n",
           "set bm 1\nset dbv 4095\nset nits 1600\nframe hbm top\nset lhbm_on 1\nframe\n",
           "matrix 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\nroi 1 1 0 0 1 1 0 1\nframe\n",
           "layers 33\nframe\n",
           "set dbv 1e40\nframe\n",
       }) {
    scenes.Add(seed);
  }
  return 0;
}
