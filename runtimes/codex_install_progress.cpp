/*
 * Counts the bytes and steps of an install and turns them into a JSON status. Downloaded bytes are
 * the finished assets plus the current one, while a total exists only when every asset size is
 * known. begin resets the counts, startAsset and finishAsset then enclose each asset, and after
 * end a snapshot falls back to "preparing".
 */
#include "runtimes/codex_install_progress.h"

#include <nlohmann/json.hpp>

namespace kavrino::runtimes {

nlohmann::ordered_json codexInstallProgressSnapshot::toJson() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  if (hasPercent) j["percent"] = percent;
  j["downloadedBytes"] = downloadedBytes;
  if (totalBytes != 0) j["totalBytes"] = totalBytes;
  if (step != 0) j["step"] = step;
  if (steps != 0) j["steps"] = steps;
  return j;
}

void codexInstallProgressTracker::recomputeTotal() {
  totalBytes_ = 0;
  for (int64_t s : assetSizes_) {
    // One unknown size makes the whole total unknown: {100, 0} gives 0, not 100, so no percent is
    // worked out against a partial sum.
    if (s <= 0) {
      totalBytes_ = 0;
      return;
    }
    totalBytes_ += s;
  }
}

void codexInstallProgressTracker::begin(const std::vector<int64_t>& sizes) {
  std::lock_guard lock(mu_);
  active_ = true;
  status_ = "downloading";
  step_ = 0;
  steps_ = static_cast<int>(sizes.size());
  completedBytes_ = 0;
  currentBytes_ = 0;
  assetSizes_ = sizes;
  recomputeTotal();
}

void codexInstallProgressTracker::startAsset(int index) {
  std::lock_guard lock(mu_);
  step_ = index + 1;
  currentBytes_ = 0;
  status_ = "downloading";
}

void codexInstallProgressTracker::noteAssetSize(int64_t size) {
  std::lock_guard lock(mu_);
  // step_ counts from 1 and the vector from 0. Before startAsset step_ is 0, which stepInRange
  // rejects, so the index cannot become -1.
  if (!stepInRange() || size <= 0 || assetSizes_[step_ - 1] > 0) return;
  assetSizes_[step_ - 1] = size;
  recomputeTotal();
}

void codexInstallProgressTracker::setAssetSize(int64_t size) {
  std::lock_guard lock(mu_);
  if (stepInRange() && size > 0) {
    assetSizes_[step_ - 1] = size;
    recomputeTotal();
  }
  currentBytes_ = 0;
}

void codexInstallProgressTracker::setCurrent(int64_t bytes) {
  std::lock_guard lock(mu_);
  currentBytes_ = bytes;
}

void codexInstallProgressTracker::restartAsset() {
  std::lock_guard lock(mu_);
  currentBytes_ = 0;
  status_ = "downloading";
}

void codexInstallProgressTracker::setStatus(const std::string& status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void codexInstallProgressTracker::finishAsset() {
  std::lock_guard lock(mu_);
  // A known size is credited in full even if the last reported count was lower, which keeps the
  // sum in line with the total.
  int64_t credit = stepInRange() && assetSizes_[step_ - 1] > 0 ? assetSizes_[step_ - 1] : currentBytes_;
  completedBytes_ += credit;
  currentBytes_ = 0;
}

void codexInstallProgressTracker::end() {
  std::lock_guard lock(mu_);
  active_ = false;
}

std::pair<codexInstallProgressSnapshot, bool> codexInstallProgressTracker::snapshot() const {
  std::lock_guard lock(mu_);
  codexInstallProgressSnapshot s;
  if (!active_) {
    s.status = "preparing";
    return {s, false};
  }
  s.status = status_;
  s.downloadedBytes = completedBytes_ + currentBytes_;
  s.totalBytes = totalBytes_;
  s.step = step_;
  s.steps = steps_;
  // Bytes can exceed an announced size, hence the cap: 160 of 150 reads 100, not 106.7.
  if (totalBytes_ > 0 && status_ == "downloading") {
    s.hasPercent = true;
    s.percent = static_cast<double>(s.downloadedBytes) * 100.0 / static_cast<double>(totalBytes_);
    if (s.percent > 100) s.percent = 100;
  }
  return {s, true};
}

// Built on first use; C++ makes that initialisation safe across threads.
codexInstallProgressTracker& codexInstallProgress() {
  static codexInstallProgressTracker tracker;
  return tracker;
}

}  // namespace kavrino::runtimes
