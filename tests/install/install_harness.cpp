// Runs one installation into a scratch prefix and prints what the page would see: one JSON
// line per event ({"event", "payload"}), then {"result": null or the failure text}. For the
// test that drives the real sudo as a throw-away user.
//
//   install_harness HOST CA_FILE PREFIX TEMP_DIR CHANNEL PASSWORD_FILE
//
// The password is read from a file so that it is on no command line and in no environment.
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/json/json.h"
#include "src/commands/install.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: install_harness HOST CA_FILE PREFIX TEMP_DIR CHANNEL PASSWORD_FILE\n";
    return 2;
  }
  std::ifstream file(argv[6], std::ios::binary);
  std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  commands::install::Procedure procedure{
      .release_host = argv[1],
      .extra_ca_file = argv[2],
      .prefix = argv[3],
      .temp_dir = argv[4],
      .emit = [](const std::string& event, const nlohmann::json& payload) {
        std::cout << json::write_compact({{"event", event}, {"payload", payload}}) << std::endl;
      },
  };
  auto result = commands::install::install_velmot_from_channel(procedure, password, argv[5]);
  std::cout << json::write_compact({{"result", result ? nlohmann::json(nullptr) : nlohmann::json(result.error().message)}})
            << std::endl;
  return 0;
}
