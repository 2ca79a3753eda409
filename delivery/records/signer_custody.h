// The custody signer: every signature comes from an outside program that
// holds the key, started once per signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/subprocess.h"

namespace morvak::delivery {

// Starts one program and waits for it; RunProcess unless a test swaps it.
using ProcessRunner = std::function<Result<ProcessResult>(const ProcessSpec&)>;

// Asks the custody signer program for each signature: the signing input as
// one line of lowercase hexadecimal on its standard input, the signature as
// hexadecimal on its standard output. Never verifies what it returns; callers
// verify before they print or store.
class RoundTripSigner final : public Signer {
 public:
  // The zero value: refuses to sign.
  RoundTripSigner() = default;

  // A copy whose program gets exactly these "NAME=value" entries (even none)
  // instead of this process's environment.
  RoundTripSigner WithEnv(std::vector<std::string> env) const;
  // A copy that starts its program through runner.
  RoundTripSigner WithRunner(ProcessRunner runner) const;

  std::string Epoch() const override;
  Result<Attestation> Sign(const RecordRef& payload, std::string_view role) override;

  // One exchange with the program: input written as hexadecimal and a line
  // feed, standard output returned without surrounding white space. More
  // than 64 KiB on standard output, or on standard error, fails naming the
  // stream and ends the program. A program ended by a
  // signal fails with the exit message, whose cause names the signal
  // ("killed by signal 9 (SIGKILL)").
  Result<std::string> run(std::string_view input) const;

 private:
  friend Result<RoundTripSigner> NewRoundTripSigner(std::string_view epoch, std::string_view keyID,
                                                    std::string_view cmd, std::vector<std::string> args);

  std::string epoch;
  std::string keyID;
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  // Written into every controller attestation; 1 once built, never changed.
  std::int64_t term = 0;
  ProcessRunner runner;
};

// A signer for the key keyID of epoch, asking the program cmd (a name looked
// up in PATH, or a path) with args. The program inherits this process's
// environment until WithEnv says otherwise.
Result<RoundTripSigner> NewRoundTripSigner(std::string_view epoch, std::string_view keyID, std::string_view cmd,
                                           std::vector<std::string> args = {});

}  // namespace morvak::delivery
