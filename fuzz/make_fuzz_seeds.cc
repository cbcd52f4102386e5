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
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pipeline_stages.h"
#include "stages/marl/marl_dpp_dtm.h"
#include "support/panel_fixture.h"
#include "support/xcal_fixture.h"

namespace {

using namespace lumetra;
using Calibration = proto::tavo::TavoLumetraCalibration;

class Corpus {
 public:
  Corpus(const std::string& root, const std::string& name) : dir_(root + "/" + name) {
    std::filesystem::create_directories(dir_);
  }
  void Add(const std::string& bytes) {
    std::ofstream(dir_ + "/seed-" + std::to_string(count_++), std::ios::binary) << bytes;
  }

 private:
  std::string dir_;
  int count_ = 0;
};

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
    proto::tavo::Dqe& tables = (*out.back().mutable_dqes())[mode];
    tables = dqe;
    tables.clear_cgcs();
    for (const auto& [key, cgc] : dqe.cgcs()) {
      out.push_back(base);
      (*(*out.back().mutable_dqes())[mode].mutable_cgcs())[key] = cgc;
      break;  // one CGC per mode is enough of them
    }
  }
  out.push_back(base);
  *out.back().mutable_lhbm_regammas() = file.lhbm_regammas();
  *out.back().mutable_rr_regammas() = file.rr_regammas();
  *out.back().mutable_comp_regamma_luts() = file.comp_regamma_luts();
  return out;
}

void AddStageTables(const Calibration& file, Corpus& corpus) {
  auto add = [&](uint8_t selector, const google::protobuf::Message& m) {
    corpus.Add(std::string(1, static_cast<char>(selector)) + Binary(m));
  };
  for (const auto& [k, lut] : file.dpp().eotfs()) add(0, lut);
  for (const auto& [k, lut] : file.dpp().oetfs()) add(2, lut);
  for (const auto& [k, m] : file.dpp().gms()) add(5, m);
  for (const auto& [mode, dqe] : file.dqes()) {
    for (const auto& [k, lut] : dqe.degammas()) add(1, lut);
    for (const auto& [k, lut] : dqe.regammas()) add(3, lut);
    for (const auto& [k, lut] : dqe.cgcs()) {
      add(4, lut);
      break;
    }
    for (const auto& [k, m] : dqe.lms()) add(6, m);
    if (dqe.has_dqe_ctrl()) add(7, dqe.dqe_ctrl());
  }
  if (file.has_display()) add(8, file.display());
}

// Service requests in the layout of the service decoder target: selector,
// one size byte per view (0: as expected), values.
void AddServiceRequests(const Calibration& file, Corpus& corpus) {
  auto add = [&](uint8_t selector, size_t views, const std::vector<double>& values) {
    std::string s(1, static_cast<char>(selector));
    s += std::string(views, '\0');
    for (double v : values) fuzz::AppendValue(s, v);
    corpus.Add(s);
  };
  const fuzz::PipelineStages& stages = fuzz::Stages();
  const auto& [eotf, degamma, oetf, regamma, cgc, gm, lm, dqe_ctrl] = stages;
  for (const auto& [k, lut] : file.dpp().eotfs()) {
    auto c = std::make_unique<tavo::FlexSegLutConfig<129>>();
    std::vector<double> v;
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
  for (bool delta : {false, true}) {
    const marl::MarlDppDtm dtm(&marl::MarlDppDtm::BuiltInDefaults(), 24, delta);
    marl::MarlDppDtm::DtmConfigType c{};
    std::vector<double> v;
    if (dtm.PopulateLinear(c) == 0 && dtm.OutputToService(c, v) == 0) add(delta ? 9 : 8, 2, v);
    std::vector<double> lut;
    for (int i = 0; i < 33; ++i) lut.push_back(i == 32 && delta ? 524288 : i * 524288.0);
    add(delta ? 11 : 10, 1, lut);
  }
  // Panel data: a gamut (12 values, mode, type), refresh-rate and LHBM nits
  // (rates, DBV, grey level, three luminances) and an LHBM regamma key.
  add(12, 1, {0.68, 0.31, 0.0, 0.24, 0.71, 0.04, 0.14, 0.05, 0.8, 0.31, 0.32, 0.36, 0, 1});
  // (The selector picks the panel-data decoder; its sixteens pick the call.)
  add(25, 1, {60, 120, 800, 255, 410.5, 420.25, 415, 1});
  add(38, 1, {60, 120, 800, 255, 410.5, 820.25, 415, 1});
  add(51, 1, {60, 120, 100, 3199});
}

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
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    const std::string bytes = ReadAll(path);
    Calibration m;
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
    AddStageTables(file, stage_file);
    AddServiceRequests(file, stage_service);
  }
  for (test::CalFault fault : test::AllCalFaults()) {
    Calibration m = test::BuildCompleteCalibration(model);
    if (!test::ApplyFault(m, fault)) continue;
    for (const Calibration& piece : Pieces(m)) check.Add(Binary(piece));
  }
  AddFixedServiceRequests(stage_service);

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

  // Inference models: the cross-calibration's regamma and CGC models, a
  // small one, and each of them with one field changed the way that once
  // took the runtime down.
  Corpus models(out, "model_loader_fuzzer");
  test::XcalModelSpec small = test::RegammaModelSpec();
  small.table_floats = 5;
  small.neighbour_input_first = true;
  small.rgbw_weight = 0.01f;
  for (const test::XcalModelSpec& base : {test::RegammaModelSpec(), test::CgcModelSpec(), small}) {
    models.Add(test::BuildXcalModel(base));
    for (test::XcalModelFault fault : test::AllXcalModelFaults()) {
      test::XcalModelSpec spec = base;
      spec.fault = fault;
      models.Add(test::BuildXcalModel(spec));
    }
  }
  return 0;
}
