// The invocations of the OpenSSH client tools: one argument-list builder per
// operation, exactly as the tools must be called, and the operations that
// run them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manager/validate.h"
#include "platform/process.h"
#include "support/error.h"

namespace holt {

// ssh-keygen -t ed25519 -f KEY -N "" -C COMMENT
std::vector<std::string> keyGenerationArgs(const std::string& key, const std::string& comment);
// ssh-keygen -y -f KEY
std::vector<std::string> publicKeyDerivationArgs(const std::string& key);
// ssh-keyscan -4 -T 10 -p PORT -t ed25519,ecdsa,rsa HOST
std::vector<std::string> hostKeyScanArgs(const std::string& host, int64_t port);
// ssh -tt -x -p PORT -o ConnectTimeout=10 -o StrictHostKeyChecking=yes
//     -o UserKnownHostsFile=FILE [-i IDENTITY] -- USER@HOST SCRIPT
// FILE is written by sshOption (openssh/sshconfig.h), whose error comes
// back when it cannot be.
Result<std::vector<std::string>> bootstrapSessionArgs(int64_t port,
                                                      const std::string& knownHostsFile,
                                                      const std::string& identity,
                                                      const std::string& destination,
                                                      const std::string& script);

enum class sessionForm { interactive, command, probe };
// ssh -p PORT -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes
//     -o UserKnownHostsFile=FILE -o IdentityFile=KEY -o CertificateFile=CERT
// then: interactive "-tt -- USER@HOST"; command "-- USER@HOST WORDS...";
// probe "-- USER@HOST true". PORT, USER and HOST are the checked record's
// port, default user and host name. FILE, KEY and CERT are written by
// sshOption (openssh/sshconfig.h), whose error comes back when one cannot
// be.
Result<std::vector<std::string>> certificateSessionArgs(const checkedServer& srv,
                                                        const std::string& knownHostsFile,
                                                        const std::string& key,
                                                        const std::string& cert, sessionForm form,
                                                        const std::vector<std::string>& words);

// The program holt starts for the OpenSSH tool `tool` ("ssh", "ssh-keygen",
// "ssh-keyscan"): the operating system's own build when it has one
// (platform/system.h: systemOpenSSHDirectory), otherwise the bare name,
// looked up in PATH.
std::string toolProgram(const std::string& tool);
// The file that runs for `tool`; a tool found nowhere is the error of
// runTool.
Result<std::string> locateTool(const std::string& tool);
// Runs an OpenSSH tool (`spec.program` is the tool's name). A tool that is
// not installed fails with kind `missingProgram`, a text that says the
// OpenSSH client is missing and how to add it, and exit status 1.
processOutcome runTool(processSpec spec);
// That error, made from the platform's "not found" error.
Error openSSHMissing(Error notFound);

// Key generation: console output, null input. Status only.
Status generateKey(const std::string& key, const std::string& comment);
// The same with both streams captured and never shown.
Status generateKeyQuietly(const std::string& key, const std::string& comment);
// Public-key derivation: both streams captured; the outcome's `out` is the
// public key line.
processOutcome derivePublicKey(const std::string& key);
// Host-key scan: both streams captured.
processOutcome scanHostKeys(const std::string& host, int64_t port);
// Bootstrap session: console passed through, interrupts left to ssh. With
// `exitCode`, ssh's exit status is stored there (-1 when it did not run to
// an exit): 255 is ssh's own failure, a status up to 128 the remote
// script's.
Status runBootstrapSession(int64_t port, const std::string& knownHostsFile,
                           const std::string& identity, const std::string& destination,
                           const std::string& script, int* exitCode = nullptr);

}  // namespace holt
