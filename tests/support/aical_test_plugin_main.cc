// A stand-in for the AI-calibration plugin, speaking its protocol on
// standard input and output: one frame in (16 bytes of command, a 32-bit
// big-endian length, the payload), standard input read to its end, one
// frame out.
//
// "request" decodes the RGBW text (support/ddic_fixture.h,
// PluginTextLayout()) into normal- and high-brightness tables; a request
// without text is answered with the sample panel model's measured values.
// "build_number" answers kTestPluginBuild.
//
// The plugin's behaviour comes from the file argv[0] + ".mode" (one word;
// "ok" when there is none); each received payload is copied to
// argv[0] + ".request" (with its frame header), and each start appends the
// plugin's process id to argv[0] + ".starts". See support/aical_test_plugin.h
// for the modes.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "kest/incal/aical_plugin.pb.h"
#include "support/aical_test_plugin.h"
#include "support/ddic_fixture.h"

namespace {

using aical::plugin::proto::Response;
using lumetra::test::MeasuredRgbw;

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFrame(uint32_t length, const std::string& payload) {
  char header[20] = {};
  std::memcpy(header, "response", 8);
  for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  return WriteAll(STDOUT_FILENO, header, sizeof(header)) &&
         WriteAll(STDOUT_FILENO, payload.data(), payload.size());
}

void SetLut(const lumetra::test::RgbwXyz& in, aical::plugin::proto::RgbwLut* out, bool nan) {
  aical::plugin::proto::CieXYZ* colours[4] = {out->mutable_w(), out->mutable_r(), out->mutable_g(),
                                              out->mutable_b()};
  for (int c = 0; c < 4; ++c) {
    colours[c]->set_x(static_cast<float>(in[c][0]));
    colours[c]->set_y(nan ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(in[c][1]));
    colours[c]->set_z(static_cast<float>(in[c][2]));
  }
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string self = argv[0];
  std::string mode = "ok";
  {
    std::ifstream in(self + ".mode");
    if (in) in >> mode;
  }
  {
    // One line per start, for tests that count the plugin's runs.
    std::ofstream starts(self + ".starts", std::ios::app);
    starts << getpid() << "\n";
  }
  if (mode == "fork_hang" || mode == "fork_ok") {
    // A child that would outlive the plugin, its id in argv[0] + ".child".
    const pid_t child = fork();
    if (child == 0) Hang();
    std::ofstream(self + ".child", std::ios::trunc) << child << "\n";
    if (mode == "fork_hang") Hang();
  }
  if (mode == "hang") Hang();
  if (mode == "die") return 3;
  if (mode == "close_early") {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    return 0;
  }

  char header[20];
  if (!ReadAll(STDIN_FILENO, header, sizeof(header))) return 4;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(header[16 + i]);
  std::string payload(length, '\0');
  if (!ReadAll(STDIN_FILENO, payload.data(), length)) return 5;
  // The client closes our input after one frame.
  char extra;
  if (read(STDIN_FILENO, &extra, 1) != 0) return 6;
  {
    std::ofstream out(self + ".request", std::ios::binary | std::ios::trunc);
    out << std::string(header, sizeof(header)) << payload;
  }
  const std::string command(header, strnlen(header, 16));

  Response response;
  if (command == "build_number") {
    if (mode == "build_fails") {
      response.set_status(5);
      response.set_msg("no build number");
    } else {
      response.set_msg(lumetra::test::kTestPluginBuild);
    }
  } else if (command == "request") {
    aical::plugin::proto::Request request;
    MeasuredRgbw measured;
    if (!request.ParseFromString(payload)) {
      response.set_status(22);
      response.set_msg("unparsable request");
    } else if (request.has_rgbw_data() &&
               !lumetra::test::DecodePluginText(request.rgbw_data(), measured)) {
      response.set_status(22);
      response.set_msg("malformed rgbw data");
    } else {
      if (!request.has_rgbw_data()) {
        measured = lumetra::test::MeasureRgbw(lumetra::test::PanelModel::Sample());
      }
      response.set_msg("decoded");
      SetLut(measured.nbm, response.mutable_rgbw_lut_nbm(), mode == "nan");
      if (mode != "no_hbm") SetLut(measured.hbm, response.mutable_rgbw_lut_hbm(), false);
      if (mode == "status7") {
        response.set_status(7);
        response.set_msg("plugin error");
      }
    }
  } else {
    response.set_status(95);
    response.set_msg("unknown command");
  }

  std::string reply;
  response.SerializeToString(&reply);
  if (mode == "garbage") reply = std::string("\x12\x10", 2) + "x";  // a field cut short
  if (mode == "empty") reply.clear();
  if (mode == "huge_length") {
    SendFrame(0xFFFFFFF0u, "");
    Hang();
  }
  if (mode == "short_payload")
    return SendFrame(static_cast<uint32_t>(reply.size()) + 100, reply) ? 0 : 7;
  if (!SendFrame(static_cast<uint32_t>(reply.size()), reply)) return 8;
  if (mode == "hang_after_reply") {
    close(STDOUT_FILENO);
    Hang();
  }
  if (mode == "exit1") return 1;
  return 0;
}
