// Entries of the communications accounts: the connected accounts and their
// brokered mirror, the links from e-mails and events to tasks and notes, the
// workspace chat cache; the mail store with its fence, the mailbox mirror and
// disconnect, the drafts check and close handshake, and the Gmail commands,
// whose bodies run as blocking work.
#include "state/runtime_state.h"
#include "features/communications/account_commands.h"
#include "features/communications/broker_mirror.h"
#include "features/communications/chat_cache.h"
#include "features/communications/draft_close.h"
#include "features/communications/links.h"
#include "features/communications/mail_commands.h"
#include "features/communications/mail_store.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

using state::AppRuntimeState;
using db::DatabaseState;
using namespace tovemar::communications;

// The chat cache runs under the workspace guard, which needs only the
// database state; the runtime state is injected all the same.
Result<WorkspaceChatCacheLoadResult> chat_load(DatabaseState& state, AppRuntimeState&,
                                               const WorkspaceChatCacheLoadInput& input) {
  // Only reorders nothing and drops the runtime state: the parameters follow the binders at
  // registration, and the operation's own result is answered unchanged.
  return workspace_chat_cache_load(state, input);
}
Status chat_replace(DatabaseState& state, AppRuntimeState&, const WorkspaceChatCacheReplaceInput& input) {
  return workspace_chat_cache_replace(state, input);
}
// Takes the editor name by value, as the binder for `std::string` yields it, and lends it to the
// operation for the length of the call.
Status draft_close_guard(std::string editor, bool active) { return communications_draft_close_guard(editor, active); }
// The application arrives as a handle, while the operation wants the application itself, hence the
// dereference below.
Status draft_finish_close(platform::AppHandle app, std::string editor, bool saved) {
  return communications_draft_finish_close(*app, editor, saved);
}

// An absent account id is passed on as an empty optional rather than refused, so the operation
// decides what to disconnect in that case.
Status disconnect(DatabaseState& state, std::optional<std::string> account_id) {
  return communications_account_disconnect(state, account_id);
}

// A Gmail command as blocking work on a clone of the database state (which
// shares everything but the data folder's path); a job that does not finish
// answers the command's own key.
template <class T, class Input>
auto blocking(DatabaseState& state, Input input, T (*operation)(DatabaseState&, const Input&),
              std::string_view lost_key) {
  // The first closure is the work, the second the answer when the job is lost. The state is copied
  // here, before the entry returns, so the work never depends on the caller's reference; a data
  // folder path changed later on the original is not seen by this job. `mutable` is needed because
  // the operation takes a non-const state and the copy lives in the closure. T is the operation's
  // whole return type, error side included, so an operation that finishes with an error answers
  // that error and not `lost_key`. The key is copied into a string because the closure outlives
  // the view.
  return platform::BlockingJob<T>{
      [copy = DatabaseState(state), input = std::move(input), operation]() mutable { return operation(copy, input); },
      [key = std::string(lost_key)](const platform::JoinError&) -> T { return fail(key); }};
}

// Input and result types are deduced from the operation's signature, so the input here must be
// exactly the type the operation takes by const reference. The other bodies below follow the same
// pattern and differ in operation and key.
auto email_list_body(DatabaseState& state, CommunicationsEmailListInput input) {
  return blocking(state, std::move(input), communications_email_list, kProviderUnavailable);
}
auto email_detail_body(DatabaseState& state, CommunicationsEmailDetailInput input) {
  return blocking(state, std::move(input), communications_email_detail_get, kProviderUnavailable);
}
auto email_mark_read_body(DatabaseState& state, CommunicationsEmailMarkReadInput input) {
  return blocking(state, std::move(input), communications_email_mark_read, kFailedLoadEmails);
}
auto email_archive_body(DatabaseState& state, CommunicationsEmailArchiveInput input) {
  return blocking(state, std::move(input), communications_email_archive, kFailedArchive);
}
auto email_delete_body(DatabaseState& state, CommunicationsEmailDeleteInput input) {
  return blocking(state, std::move(input), communications_email_delete, kFailedDelete);
}
auto email_send_body(DatabaseState& state, CommunicationsEmailSendInput input) {
  return blocking(state, std::move(input), communications_email_send, kFailedSend);
}
// Shares its key with the send, so a lost reply and a lost send look the same to the caller.
auto email_reply_body(DatabaseState& state, CommunicationsEmailReplyInput input) {
  return blocking(state, std::move(input), communications_email_reply, kFailedSend);
}

}  // namespace

// Binders are listed in the parameter order of the function they feed. Synchronous commands run
// their function directly; the asynchronous ones at the end return a job built by `blocking`,
// which is why they name the `_body` functions and not the operations.
void register_communications_entries(Dispatcher& d) {
  d.sync("communications_link_counts_get", communications_link_counts_get, State<DatabaseState>("dbState"),
         Arg<CommunicationsSourceLinkCountInput>("input"));
  d.sync("communications_link_create", communications_link_create, State<DatabaseState>("dbState"),
         Arg<CommunicationsSourceLinkCreateInput>("input"));
  // The database state comes first here because chat_load takes it first; the mail commands below
  // take the runtime state first. The binder's label differs too: "runtimeState" here, "runtime"
  // there.
  d.sync("workspace_chat_cache_load", chat_load, State<DatabaseState>("dbState"),
         State<AppRuntimeState>("runtimeState"), Arg<WorkspaceChatCacheLoadInput>("input"));
  d.sync("workspace_chat_cache_replace", chat_replace, State<DatabaseState>("dbState"),
         State<AppRuntimeState>("runtimeState"), Arg<WorkspaceChatCacheReplaceInput>("input"));
  d.sync("communications_account_get", communications_account_get, State<DatabaseState>("dbState"));
  // The kind is bound as a plain string, so an unknown kind is not refused by the binder and
  // reaches the operation.
  d.sync("communications_accounts_get", communications_accounts_get, State<DatabaseState>("dbState"),
         Arg<std::string>("kind"));
  // This name is 45 bytes long, exactly kMaxCommandLength. A name even one byte longer would be
  // declined by find_command before any comparison, so that limit has to grow with the vocabulary.
  d.sync("communications_account_update_broker_metadata", communications_account_update_broker_metadata,
         State<DatabaseState>("dbState"), Arg<CommunicationsBrokerMetadataUpdateInput>("input"));
  d.sync("communications_account_ensure_broker_mirror", communications_account_ensure_broker_mirror,
         State<DatabaseState>("dbState"), Arg<CommunicationsBrokerAccountMirrorInput>("input"));
  d.sync("communications_draft_close_guard", draft_close_guard, Arg<std::string>("editor"), Arg<bool>("active"));
  d.sync("communications_draft_finish_close", draft_finish_close, AppArg(), Arg<std::string>("editor"),
         Arg<bool>("saved"));
  d.sync("communications_mail_select", communications_mail_select, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"), Arg<state::NativeWorkspaceScopeToken>("scope"));
  // The operation is bound as raw JSON: its shape is not checked while the arguments are bound,
  // and reading it is left to the store. The fence, in contrast, is already a typed value when the
  // store is called.
  d.sync("communications_mail_store", communications_mail_store, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"), Arg<CommunicationsMailFence>("fence"), Arg<json::Value>("operation"));
  d.sync("communications_email_drafts_exist", communications_email_drafts_exist, State<AppRuntimeState>("runtime"),
         State<DatabaseState>("dbState"), Arg<state::NativeWorkspaceScopeToken>("scope"));
  // Goes through the local wrapper, and the optional type lets `accountId` be left out.
  d.sync("communications_account_disconnect", disconnect, State<DatabaseState>("dbState"),
         Arg<std::optional<std::string>>("accountId"));
  // Here the runtime state is bound last, after the fence, following this function's own parameter
  // order; lining it up with the mail commands above would break the match.
  d.sync("communications_account_ensure_mail_mirror", communications_account_ensure_mail_mirror,
         State<DatabaseState>("dbState"), Arg<CommunicationsMailAccountMirrorInput>("input"),
         Arg<CommunicationsMailFence>("fence"), State<AppRuntimeState>("runtime"));
  // From here on the entry only prepares the job: the argument is read and moved into it, and the
  // mail operation itself runs when the job does.
  d.async("communications_email_list", email_list_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailListInput>("input"));
  d.async("communications_email_detail_get", email_detail_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailDetailInput>("input"));
  d.async("communications_email_mark_read", email_mark_read_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailMarkReadInput>("input"));
  d.async("communications_email_archive", email_archive_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailArchiveInput>("input"));
  d.async("communications_email_delete", email_delete_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailDeleteInput>("input"));
  d.async("communications_email_send", email_send_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailSendInput>("input"));
  d.async("communications_email_reply", email_reply_body, State<DatabaseState>("dbState"),
          Arg<CommunicationsEmailReplyInput>("input"));
}

}  // namespace tovemar::ipc
