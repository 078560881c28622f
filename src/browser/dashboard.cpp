/*
 * Opens the extension's dashboard in Chrome when its identifier is found in the Chrome profiles,
 * and the store install page otherwise, reporting a message and whether installing is still
 * needed. Both go through open_in_chrome, which tries Chrome by name and then the system's handler
 * for the address. Only a failure to start `open` becomes an error, carried as the outcome's text
 * with no result.
 */
#include "browser/dashboard.h"

#include "browser/extension_discovery.h"
#include "sys/process.h"

#ifndef QUILLAVEN_STORE_PAGE_URL
#error "QUILLAVEN_STORE_PAGE_URL comes from the build (CMake cache variable)"
#endif

namespace quillaven {

namespace {

constexpr const char* kNotDetectedMessage =
    "Chrome extension not detected. Opened the Chrome Web Store install page. Click Dashboard again after "
    "installing.";
constexpr const char* kDashboardOpenedMessage =
    "Opened the Chrome extension Dashboard. Website blocking runs from there.";

DashboardOpenOutcome opened(const std::string& message, bool needs_install) {
  return {DashboardOpenResult{message, needs_install, std::nullopt}, {}};
}

DashboardOpenOutcome open_store_page() {
  if (auto error = open_in_chrome(std::string(store_page_url()))) return {std::nullopt, *error};
  return opened(kNotDetectedMessage, true);
}

}  // namespace

std::string_view store_page_url() { return QUILLAVEN_STORE_PAGE_URL; }

std::optional<std::string> open_in_chrome(const std::string& url) {
  const ProcessResult chrome = run_process({"open", "-a", "Google Chrome", url});
  // A failure to start `open` ends here, without trying the fallback.
  if (!chrome.started) return chrome.error;
  if (chrome.success()) return std::nullopt;
  // No Chrome (or it refused): let the system's handler for the address take it.
  // Its exit status is not ours to judge; only failing to run `open` is an error.
  const ProcessResult fallback = run_process({"open", url});
  if (!fallback.started) return fallback.error;
  return std::nullopt;
}

DashboardOpenOutcome open_dashboard() {
  const std::optional<std::string> id = find_quillaven_extension_id();
  if (!id) return open_store_page();
  // The identifier found is the store one or a key of 32 letters a to p, so it goes into the
  // address as it is.
  if (auto error = open_in_chrome("chrome-extension://" + *id + "/dashboard.html")) return {std::nullopt, *error};
  return opened(kDashboardOpenedMessage, false);
}

// Opens the store page even when an installed extension would be found.
DashboardOpenOutcome prepare_extension_install() { return open_store_page(); }

}  // namespace quillaven
