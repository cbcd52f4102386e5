// The pipeline dump of the sample panel after a fixed scene, compared with
// the checked-in text tests/data/sample_panel_dump.txt (verbose form).
// Addresses and the temporary device root differ from run to run and are
// replaced before the comparison. Regenerate the expected text with
//   LUMETRA_REGENERATE_DUMP=1 build/tests/kest_pipeline_dump_test
// and review the difference by eye before committing it.
// This file holds a single test on purpose: the combiner's hash and compare
// counters in the dump are process-wide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/pipeline_fixture.h"
#include "support/temp_dir.h"
#include "tavo/tavo_pipeline.h"

namespace lumetra::test {
namespace {

const char kExpectedPath[] = LUMETRA_SOURCE_DIR "/tests/data/sample_panel_dump.txt";

// Replaces every pointer value and the device root.
std::string Normalise(std::string text, const std::string& root) {
  for (size_t at = text.find(root); !root.empty() && at != std::string::npos;
       at = text.find(root, at)) {
    text.replace(at, root.size(), "<root>");
  }
  static const std::regex kAddress("0x[0-9a-f]{9,16}");
  return std::regex_replace(text, kAddress, "<addr>");
}

DisplayScene FixedScene() {
  DisplayScene scene;
  scene.color_mode = ColorMode::DISPLAY_P3;
  scene.dbv = 1000;
  scene.lux = 250.0f;
  scene.refresh_rate = 60.0f;
  scene.operation_rate = 120;
  scene.temperature = 0xFFFFFFFFu;
  LayerColorData srgb;
  srgb.dataspace = kSrgb;
  srgb.enabled = true;
  LayerColorData p3 = srgb;
  p3.dataspace = kP3;
  p3.dim_ratio = 0.5f;
  LayerColorData hdr = srgb;
  hdr.dataspace = kHdr10;
  hdr.static_metadata.is_valid = true;
  hdr.static_metadata.max_luminance = 1000;
  hdr.static_metadata.min_luminance = 5;
  hdr.static_metadata.max_content_light_level = 800;
  hdr.static_metadata.max_frame_average_light_level = 400;
  hdr.gain_lut = {1.0f, 0.9f, 0.8f, 0.7f};
  scene.layer_data = {srgb, p3, hdr};
  return scene;
}

TEST(PipelineDumpTest, SamplePanelAfterAFixedSceneMatchesTheExpectedText) {
  ScopedDeviceRoot root;
  WriteSamplePanelOrFail(root.root(), 0);
  TavoLibrary library{{}};
  auto pipeline = library.CreatePipeline(0, ModelDisplayInfo(PanelModel::Sample(), 0));
  ASSERT_NE(pipeline, nullptr);
  ASSERT_EQ(pipeline->Update(FixedScene()), 0);

  std::string out;
  pipeline->Dump(out, true);
  const std::string actual = Normalise(out, root.root());

  if (const char* regen = std::getenv("LUMETRA_REGENERATE_DUMP"); regen && *regen) {
    std::ofstream file(kExpectedPath, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(file.good()) << kExpectedPath;
    file << actual;
    GTEST_SKIP() << "rewrote " << kExpectedPath;
  }
  std::ifstream file(kExpectedPath, std::ios::binary);
  ASSERT_TRUE(file.good()) << "missing " << kExpectedPath;
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace
}  // namespace lumetra::test
