// Real peers for the registry reader's tests: Debian's docker-registry
// serving a file-system store in a temporary directory, plain or in token
// mode beside a small token issuer (testsupport/token_issuer.py), each
// started on 127.0.0.1 at a free port and stopped by its process id; and
// the pushes that put fixture blobs and manifests into it over HTTP.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

// The program's path from PATH, or nothing.
std::optional<std::string> FindProgram(std::string_view name);

// A child process started from argv (a path first), its output in log;
// killed by its process id when the object goes, and by the kernel when
// the thread that started it ends. With fd3, the child has that descriptor
// as its descriptor 3.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& log, int fd3 = -1);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port (true), or
// server, the process that is to listen there, has ended (false); gives up
// after kWaitLimit (processes.h). A server that listens anywhere beyond
// 127.0.0.1 is also false, with each such listener written to log.
bool WaitForPort(int port, pid_t server, const std::string& log);

class RegistryPeer {
 public:
  struct TokenAuth {
    std::string realm;
    std::string service;
    std::string issuer;
    std::string root_cert;  // a PEM file
  };
  // Serves storage_dir (shared by several peers), writing its configuration
  // and log under work_dir. Check started() before use.
  RegistryPeer(const std::string& program, const std::string& storage_dir, const std::string& work_dir,
               const std::optional<TokenAuth>& token);
  bool started() const { return started_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& log_path() const { return log_; }

 private:
  int port_ = 0;
  std::string log_;
  std::optional<PeerProcess> process_;
  bool started_ = false;
};

// The token issuer with a fresh key and self-signed certificate made by the
// openssl program in work_dir; it logs each request to log_path().
class TokenIssuer {
 public:
  TokenIssuer(const std::string& script, const std::string& work_dir, const std::string& issuer);
  bool started() const { return started_; }
  std::string realm() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  const std::string& cert_path() const { return cert_; }
  const std::string& log_path() const { return log_; }

 private:
  int port_ = 0;
  std::string cert_;
  std::string log_;
  std::optional<PeerProcess> process_;
  bool started_ = false;
};

// Uploads a blob to the repository; gives its digest "sha256:...", or
// nothing with the reason in *why.
std::optional<std::string> PushBlob(const std::string& base, const std::string& repo, const std::string& bytes,
                                    std::string* why);
// Puts a manifest under tag with its media type; gives the digest the
// registry answered in Docker-Content-Digest, or nothing with *why.
std::optional<std::string> PushManifest(const std::string& base, const std::string& repo, const std::string& tag,
                                        const std::string& media_type, const std::string& bytes, std::string* why);

// The script path of the token issuer in the source tree.
std::string TokenIssuerScript();

}  // namespace morvak::testsupport
