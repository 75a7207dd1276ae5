// The Secret Service of the desktop session, through libsecret.
#pragma once

#include <memory>
#include <string>

#include "platform/secret_vault.h"

namespace orvel {

// Secrets are kept in the default collection under the schema `<identifier>.Secret` with
// one attribute, "name". A service that does not answer within `timeout_ms` counts as absent;
// the limit bounds only reaching the service: once it has answered, a prompt it raises (to
// create or unlock the keyring) waits for the member, without blocking the main loop.
std::unique_ptr<SecretVault> make_libsecret_vault(std::string identifier, int timeout_ms = 10000);

}  // namespace orvel
