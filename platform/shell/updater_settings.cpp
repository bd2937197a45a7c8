/*
 * Reads the "updater" section of the configured plugins into the settings an updater is built
 * from, and decodes the public key found there. The key lookup goes through the settings reader,
 * so a configuration without the section fails both in the same way.
 */
#include "talvero/platform/shell/updater.h"

namespace talvero::platform::shell {

namespace {

Err<UpdaterError> fail(std::string message) { return err(UpdaterError{std::move(message)}); }

}  // namespace

Result<UpdaterSettings, UpdaterError> updater_settings(const ShellConfig& config) {
  const Json& plugins = config.plugins;
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) {
    return fail("no updater settings");
  }
  const Json& section = plugins["updater"];
  UpdaterSettings settings;
  settings.current_version = config.version;
  if (section.contains("endpoints") && section["endpoints"].is_array()) {
    for (const Json& endpoint : section["endpoints"]) {
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (section.contains("pubkey") && section["pubkey"].is_string()) {
    settings.pubkey = section["pubkey"].get<std::string>();
  }
  return settings;
}

Result<MinisignPublicKey, UpdaterError> updater_public_key(const ShellConfig& config) {
  auto settings = updater_settings(config);
  if (!settings) return err(std::move(settings).error());
  auto key = decode_minisign_public_key(settings->pubkey);
  if (!key) return fail(key.error().text());
  return *key;
}

}  // namespace talvero::platform::shell
