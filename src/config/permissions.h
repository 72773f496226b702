// Which windows may call which platform operations, from which content: the
// resolved permission table. Every granted operation is granted to the same
// five window labels, for the application's own (local) pages only; the
// opener's scope allows mailto:, tel:, http:// and https:// addresses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tovemar::config {

enum class PageContext { Local, Remote };

// The back-end's own operation that hands a call's channel data over:
// always admitted.
inline constexpr std::string_view kChannelFetchOperation = "plugin:channel|fetch_data";

struct AccessEntry {
  PageContext context = PageContext::Local;
  std::vector<std::string> windows;   // glob patterns on the window label
  std::vector<std::string> webviews;  // glob patterns on the webview label
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<std::string> allow_urls;
  std::vector<std::string> deny_urls;
};

struct PermissionTable {
  std::map<std::string, std::vector<AccessEntry>> allowed;
  std::map<std::string, std::vector<AccessEntry>> denied;
  std::map<std::string, Scope> global_scopes;  // by manifest key
  // Whether the application's own commands are subject to the table.
  bool own_commands_governed = false;
};

// The five labels, in byte order.
const std::vector<std::string>& granted_window_labels();

const PermissionTable& permission_table();

// A page's call of a platform operation ("plugin:<area>|<operation>").
// Refused: "<operation> not allowed on window '<label>'" (with "from remote
// content" for a page that is not the application's own).
Status admit_platform_call(const PermissionTable& table, std::string_view operation, std::string_view window_label,
                           std::string_view webview_label, PageContext context);

// A page's call of one of the application's own commands: any window, but
// only the application's own pages. Refused:
// "Command <name> not allowed from remote content".
Status admit_own_command(std::string_view command, PageContext context);

// The origins the application's own pages are served from.
bool is_local_origin(std::string_view origin);

// Whether a link a window follows stays on the application's own pages (a
// relative address, or one of its own origins) and may load in place. The
// address is read as a browser reads it: white space and controls around it
// and tabs and line breaks inside dropped, backslashes as slashes, the scheme
// in any case.
bool is_application_page(std::string_view url);

// Whether a URL falls in the opener's scope.
bool opener_url_in_scope(const PermissionTable& table, std::string_view url);

// Glob match with '*' (any run) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tovemar::config
