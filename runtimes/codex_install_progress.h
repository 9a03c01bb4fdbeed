// How far the running install of the managed Codex runtime has come: written by the
// install and the download, read once a second by the install route. One lock guards
// every field and every operation holds it for its whole body, so a snapshot never mixes
// two states. Installs run one at a time, so the one tracker always describes the install
// that is running.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavrino::runtimes {

struct codexInstallProgressSnapshot {
  std::string status;
  bool hasPercent = false;
  double percent = 0;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  int step = 0;
  int steps = 0;
  // {"status","percent"?,"downloadedBytes","totalBytes"?,"step"?,"steps"?}
  nlohmann::ordered_json toJson() const;
};

class codexInstallProgressTracker {
 public:
  // Sizes of the assets in install order; 0 or less is unknown.
  void begin(const std::vector<int64_t>& sizes);
  void startAsset(int index);
  // A size the server announced; never changes a size already known.
  void noteAssetSize(int64_t size);
  // The size of what is actually fetched for this step; the current count restarts.
  void setAssetSize(int64_t size);
  void setCurrent(int64_t bytes);
  void restartAsset();
  void setStatus(const std::string& status);
  void finishAsset();
  void end();
  // (record, active). Inactive gives {"status":"preparing","downloadedBytes":0}.
  std::pair<codexInstallProgressSnapshot, bool> snapshot() const;

 private:
  void recomputeTotal();  // under mu_
  bool stepInRange() const { return step_ >= 1 && step_ <= static_cast<int>(assetSizes_.size()); }

  mutable std::mutex mu_;
  bool active_ = false;              // guarded by mu_
  std::string status_;               // guarded by mu_
  int step_ = 0;                     // guarded by mu_
  int steps_ = 0;                    // guarded by mu_
  int64_t completedBytes_ = 0;       // guarded by mu_
  int64_t currentBytes_ = 0;         // guarded by mu_
  std::vector<int64_t> assetSizes_;  // guarded by mu_
  int64_t totalBytes_ = 0;           // guarded by mu_
};

// The process-wide tracker.
codexInstallProgressTracker& codexInstallProgress();

}  // namespace kavrino::runtimes
