// Writes the cross-calibration input files of a panel model: the NBM and
// HBM regamma pools, the CGC pool (500 reference panels each), the
// AI-calibration parameter file and the three inference models.
//
//   gen_xcal_data <root> [panel name]
//
// The files land at their device paths below <root>
// (<root>/vendor/etc/displayconfig/display_..._<panel>...). The panel is the
// bundled sample panel's model, renamed when a name is given. Each model is
// loaded back through the inference layer and run once.
#include <cstdio>
#include <string>

#include "kest/incal/kest_xcal_inference.h"
#include "platform/tf_wrapper.h"
#include "support/xcal_fixture.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <root> [panel name]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  lumetra::test::PanelModel model = lumetra::test::PanelModel::Sample();
  if (argc == 3) model.name = argv[2];
  if (!lumetra::test::WriteXcalData(root, model)) {
    std::fprintf(stderr, "failed to write the cross-calibration data below %s\n", root.c_str());
    return 1;
  }
  namespace info = lumetra::kest::XCalInfo;
  for (auto model_file :
       {info::GetRegammaNbmModelFile, info::GetRegammaHbmModelFile, info::GetCgcModelFile}) {
    const std::string path = root + model_file(model.name.c_str());
    corvo::display::TfWrapper w;
    const bool ok = TfWrapperInit(w.Handle(), path.c_str()) == 0 && TfWrapperRun(w.Handle()) == 0;
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", path.c_str());
    if (!ok) return 1;
  }
  return 0;
}
