// The TLS material of the tests (make_test_certs.sh), made once per test process in a
// temporary folder. Targets that include this define KESTROVA_TEST_CERTS_SCRIPT.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace kestrova_test {

struct TestCerts {
  std::filesystem::path dir;

  std::string ca() const { return (dir / "ca.pem").string(); }  // the CA the clients trust
  std::string server_cert() const { return (dir / "server.pem").string(); }  // localhost, 127.0.0.1
  std::string server_key() const { return (dir / "server.key").string(); }
  std::string wrong_name_cert() const { return (dir / "wrong_name.pem").string(); }  // wrong.example
  std::string wrong_name_key() const { return (dir / "wrong_name.key").string(); }
  std::string unknown_ca_cert() const { return (dir / "unknown_ca.pem").string(); }  // untrusted issuer
  std::string unknown_ca_key() const { return (dir / "unknown_ca.key").string(); }
};

namespace detail {
inline TestCerts make_test_certs() {
  TestCerts certs;
  certs.dir = std::filesystem::temp_directory_path() / ("kestrova-certs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(certs.dir);
  std::string sh = "/bin/sh";
  std::string script = KESTROVA_TEST_CERTS_SCRIPT;
  std::string dir = certs.dir.string();
  char* argv[] = {sh.data(), script.data(), dir.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("could not run make_test_certs.sh");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("make_test_certs.sh failed");
  static const std::filesystem::path made = certs.dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return certs;
}
}  // namespace detail

inline const TestCerts& test_certs() {
  static const TestCerts certs = detail::make_test_certs();
  return certs;
}

}  // namespace kestrova_test
