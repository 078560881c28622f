// Opening the extension's dashboard (or its store page) in Chrome.
#pragma once

#include <optional>
#include <string>

#include "core/records.h"

namespace quillaven {

// The store page address (a build setting ending with store_extension_id()).
std::string_view store_page_url();

// nullopt on success, else the system's text for the failure to start `open`.
std::optional<std::string> open_in_chrome(const std::string& url);

// A DashboardOpenResult, or the error text when `open` could not be started.
struct DashboardOpenOutcome {
  std::optional<DashboardOpenResult> result;
  std::string error;
};

DashboardOpenOutcome open_dashboard();
DashboardOpenOutcome prepare_extension_install();

}  // namespace quillaven
