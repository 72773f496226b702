// Entries of the communications accounts: the connected accounts and their
// brokered mirror, the links from e-mails and events to tasks and notes, and
// the workspace chat cache.
#include "app/runtime_state.h"
#include "communications/account_commands.h"
#include "communications/broker_mirror.h"
#include "communications/chat_cache.h"
#include "communications/draft_close.h"
#include "communications/links.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

using app::AppRuntimeState;
using db::DatabaseState;
using namespace tovemar::communications;

// The chat cache runs under the workspace guard, which needs only the
// database state; the runtime state is injected all the same.
Result<WorkspaceChatCacheLoadResult> chat_load(DatabaseState& state, AppRuntimeState&,
                                               const WorkspaceChatCacheLoadInput& input) {
  return workspace_chat_cache_load(state, input);
}
Status chat_replace(DatabaseState& state, AppRuntimeState&, const WorkspaceChatCacheReplaceInput& input) {
  return workspace_chat_cache_replace(state, input);
}
Status draft_close_guard(std::string editor, bool active) { return communications_draft_close_guard(editor, active); }
Status draft_finish_close(platform::AppHandle app, std::string editor, bool saved) {
  return communications_draft_finish_close(*app, editor, saved);
}

}  // namespace

void register_communications_entries(Dispatcher& d) {
  d.sync("communications_link_counts_get", communications_link_counts_get, State<DatabaseState>("dbState"),
         Arg<CommunicationsSourceLinkCountInput>("input"));
  d.sync("communications_link_create", communications_link_create, State<DatabaseState>("dbState"),
         Arg<CommunicationsSourceLinkCreateInput>("input"));
  d.sync("workspace_chat_cache_load", chat_load, State<DatabaseState>("dbState"),
         State<AppRuntimeState>("runtimeState"), Arg<WorkspaceChatCacheLoadInput>("input"));
  d.sync("workspace_chat_cache_replace", chat_replace, State<DatabaseState>("dbState"),
         State<AppRuntimeState>("runtimeState"), Arg<WorkspaceChatCacheReplaceInput>("input"));
  d.sync("communications_account_get", communications_account_get, State<DatabaseState>("dbState"));
  d.sync("communications_accounts_get", communications_accounts_get, State<DatabaseState>("dbState"),
         Arg<std::string>("kind"));
  d.sync("communications_account_update_broker_metadata", communications_account_update_broker_metadata,
         State<DatabaseState>("dbState"), Arg<CommunicationsBrokerMetadataUpdateInput>("input"));
  d.sync("communications_account_ensure_broker_mirror", communications_account_ensure_broker_mirror,
         State<DatabaseState>("dbState"), Arg<CommunicationsBrokerAccountMirrorInput>("input"));
  d.sync("communications_draft_close_guard", draft_close_guard, Arg<std::string>("editor"), Arg<bool>("active"));
  d.sync("communications_draft_finish_close", draft_finish_close, AppArg(), Arg<std::string>("editor"),
         Arg<bool>("saved"));
}

}  // namespace tovemar::ipc
