// Entry of the tag command: tag references to display names.
#include "features/tags/tag_commands.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_tag_entries(Dispatcher& d) {
  using Rt = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  d.sync("local_tag_names_resolve", tags::local_tag_names_resolve, Rt("runtime"), Db("dbState"),
         Arg<tags::LocalTagNamesInput>("input"));
}

}  // namespace tovemar::ipc
