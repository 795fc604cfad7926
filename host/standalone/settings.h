// The settings file: one JSON object that is the plugin's settings. The host keeps the last good
// text and hands it to the plugin on request; it also reads the secret from it for its own
// endpoints.
#pragma once

#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "host/standalone/error.h"
#include "host/standalone/log.h"

namespace standalone {

class Settings {
 public:
  Settings(std::string path, Logger& log) : path_(std::move(path)), log_(log) {}

  // Reads the file; when it does not exist and `create` is set, first creates it with a fresh
  // secret. On failure the previous settings stay in force and the error is returned.
  [[nodiscard]] Status Load(bool create);

  // The text of the settings in force; none until a load succeeded.
  std::shared_ptr<const std::string> Text() const;
  // SharedSecret of the settings in force; empty when none.
  std::string Secret() const;
  const std::string& Path() const { return path_; }

  // Checks a settings text: one JSON object. Returns the secret it holds, or the error.
  [[nodiscard]] static Result<std::string> Validate(const std::string& text);

 private:
  Status create(bool* exists);

  std::string path_;
  Logger& log_;
  mutable base::Mutex mu_;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
  std::string secret_ GUARDED_BY(mu_);
};

}  // namespace standalone
