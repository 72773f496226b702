// The resolved permission table.
#include "config/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tovemar::config {

namespace {

// The operations granted, by area. Operations granted through two
// permissions carry two entries.
struct Area {
  const char* name;
  std::vector<const char*> operations;
};

const std::vector<Area>& granted_areas() {
  static const std::vector<Area> areas{
      {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
               "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append",         "create_default", "get",          "insert",
                "is_checked",     "is_enabled",     "items",        "new",
                "popup",          "prepend",        "remove",       "remove_at",
                "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text",       "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "close", "current_monitor", "cursor_position", "destroy", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_minimized", "is_resizable", "is_visible",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "set_focus", "set_title", "show", "theme", "title", "unminimize"}},
  };
  return areas;
}

// Turns the granted areas into lookup keys, one entry per listed operation: "join" under "path"
// becomes "plugin:path|join". Nothing is put in `denied`, so an operation that is not listed is
// refused for having no key in `allowed`.
PermissionTable build_table() {
  PermissionTable table;
  for (const auto& area : granted_areas()) {
    for (const char* op : area.operations) {
      AccessEntry entry;
      entry.context = PageContext::Local;
      entry.windows = granted_window_labels();
      // Appends rather than assigns: "is_minimized" is listed twice under "window", so its key
      // ends up with two equal entries. That changes no answer, because the first matching entry
      // decides.
      table.allowed[fmt::format("plugin:{}|{}", area.name, op)].push_back(std::move(entry));
    }
  }
  // The second member is the deny list, empty here. These patterns are read by opener_url_in_scope
  // and not by admit_platform_call, so admitting "plugin:opener|open_url" says nothing about the
  // address it is given.
  table.global_scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return table;
}

// The context must be equal, so a Local entry never covers remote content. After that, one
// matching pattern from either list is enough; an entry with both lists empty matches nothing.
bool entry_matches(const AccessEntry& entry, std::string_view window, std::string_view webview, PageContext context) {
  if (entry.context != context) return false;
  for (const auto& p : entry.windows) {
    if (glob_match(p, window)) return true;
  }
  for (const auto& p : entry.webviews) {
    if (glob_match(p, webview)) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& granted_window_labels() {
  static const std::vector<std::string> labels{"capture", "communications-calendar-compose",
                                               "communications-email-compose", "main", "notes-focus"};
  return labels;
}

// Built on first use. C++ runs the initialiser of a function's static once even when threads race
// for it, and the table is const afterwards, so readers need no lock.
const PermissionTable& permission_table() {
  static const PermissionTable table = build_table();
  return table;
}

// On a mismatch it goes back to the latest '*' and lets it take one character more. With "*ab" on
// "aab" the star first takes nothing, 'a' matches, then 'b' meets 'a' and fails; the star takes
// the first 'a' and "ab" matches the rest.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Status admit_platform_call(const PermissionTable& table, std::string_view operation, std::string_view window_label,
                           std::string_view webview_label, PageContext context) {
  // Fetching a call's channel data is always admitted.
  if (operation == kChannelFetchOperation) return {};
  const std::string op(operation);
  const auto refused = [&] {
    return fail(fmt::format("{} not allowed on window '{}'{}", operation, window_label,
                            context == PageContext::Remote ? " from remote content" : ""));
  };
  // Denials are looked at before grants, so a matching denial wins over a grant of the same
  // operation.
  if (const auto denied = table.denied.find(op); denied != table.denied.end()) {
    for (const auto& e : denied->second) {
      if (entry_matches(e, window_label, webview_label, context)) return refused();
    }
  }
  const auto allowed = table.allowed.find(op);
  if (allowed == table.allowed.end()) return refused();
  for (const auto& e : allowed->second) {
    if (entry_matches(e, window_label, webview_label, context)) return {};
  }
  return refused();
}

Status admit_own_command(std::string_view command, PageContext context) {
  if (context == PageContext::Local) return {};
  return fail(fmt::format("Command {} not allowed from remote content", command));
}

bool is_local_origin(std::string_view origin) {
  return origin == "http://tovemar.localhost" || origin == "tovemar://localhost";
}

bool is_application_page(std::string_view url) {
  std::string u;
  for (const char c : url) {
    // Dropped before anything is examined, so that a '/', a tab and "/host" are seen as "//host"
    // and not as a relative path.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    u += c == '\\' ? '/' : c;
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be skipped as
  // blanks.
  const auto first = std::find_if(u.begin(), u.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  if (first == u.end()) return true;  // blank: the page itself
  u.erase(u.begin(), first);
  // A scheme ends at a ':' that comes before any '/', '?' or '#'; without
  // one the address is relative, unless it names another host ("//host").
  const auto colon = u.find(':');
  const auto delimiter = u.find_first_of("/?#");
  // "a/b:c" has its '/' at 1 and its ':' at 3, so it is relative; "mailto:x" has no delimiter, so
  // its ':' ends a scheme.
  const bool has_scheme = colon != std::string::npos && colon > 0 && (delimiter == std::string::npos || colon < delimiter);
  if (!has_scheme) return !u.starts_with("//");
  std::string lower = u;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view origin : {"http://tovemar.localhost", "tovemar://localhost"}) {
    if (lower.size() == origin.size() && lower == origin) return true;
    if (lower.starts_with(origin) && std::string_view("/?#").find(lower[origin.size()]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool opener_url_in_scope(const PermissionTable& table, std::string_view url) {
  const auto it = table.global_scopes.find("opener");
  if (it == table.global_scopes.end()) return false;
  for (const auto& p : it->second.deny_urls) {
    if (glob_match(p, url)) return false;
  }
  for (const auto& p : it->second.allow_urls) {
    if (glob_match(p, url)) return true;
  }
  return false;
}

}  // namespace tovemar::config
