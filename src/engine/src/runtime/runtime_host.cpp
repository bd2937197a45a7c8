/*
 * Puts a SidecarClient behind the RuntimeSidecar interface, so that the runtime can be handed
 * either the real client or another implementation. make_client_sidecar builds the adapter and
 * returns it as a shared pointer to the interface; from then on each call goes straight to the one
 * client the adapter owns, and its result or error comes back unchanged.
 */
#include "talvero/engine/runtime/runtime_host.h"

#include <utility>

namespace talvero::engine {

namespace {

class ClientSidecar : public RuntimeSidecar {
 public:
  // The config is moved into the client, while the spawner is passed on by reference and stays the
  // caller's.
  ClientSidecar(SidecarConfig config, platform::ProcessSpawner& spawner)
      : client_(std::move(config), spawner) {}

  Status<SidecarError> prewarm() override { return client_.prewarm(); }
  Result<Response, SidecarError> ping() override { return client_.ping(); }
  Result<Response, SidecarError> transcribe(const std::filesystem::path& wav_path,
                                            std::string language, SidecarProfile profile) override {
    return client_.transcribe(wav_path, std::move(language), std::move(profile));
  }
  Result<Response, SidecarError> finish_text(std::string text, double duration_s,
                                             SidecarProfile profile) override {
    return client_.finish_text(std::move(text), duration_s, std::move(profile));
  }
  Result<Response, SidecarError> transcribe_window(const std::filesystem::path& wav_path,
                                                   std::string language) override {
    return client_.transcribe_window(wav_path, std::move(language));
  }

 private:
  SidecarClient client_;
};

}  // namespace

std::shared_ptr<RuntimeSidecar> make_client_sidecar(SidecarConfig config,
                                                    platform::ProcessSpawner& spawner) {
  return std::make_shared<ClientSidecar>(std::move(config), spawner);
}

}  // namespace talvero::engine
