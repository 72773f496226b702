# Checks the library graph written at configure time for a cycle, and every
# include (quoted or in angle brackets) and forward declaration of the
# libraries' files for a header or type of a library not linked, after making
# sure the checks find the cycles and breaches they are there to find. The includes are read here rather than at configure time,
# which they would slow by a good part of a second.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/library_cycles.cmake)

# name, nodes, edges ("from:to,to" separated by spaces), the cycle expected.
function(expect_cycle name nodes edges expected)
  foreach(edge IN LISTS edges)
    string(REPLACE ":" ";" parts "${edge}")
    list(GET parts 0 from)
    set(to "")
    list(LENGTH parts count)
    if(count GREATER 1)
      list(GET parts 1 to)
      string(REPLACE "," ";" to "${to}")
    endif()
    set(TOVEMAR_LINKS_${from} ${to})
  endforeach()
  tovemar_library_cycle(found ${nodes})
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${name}: expected cycle '${expected}', found '${found}'")
  endif()
endfunction()

expect_cycle("layered" "a;b;c;d" "a:b,c;b:c,d;c:d;d:" "")
expect_cycle("outside names" "a;b" "a:b,fmt::fmt;b:Threads::Threads" "")
expect_cycle("self link" "a;b" "a:b;b:b" "b -> b")
expect_cycle("two libraries" "a;b;c" "a:c;b:a;c:b" "a -> c -> b -> a")
expect_cycle("cycle above a sound base" "x;a;b;base" "x:a;a:b,base;b:a,base;base:" "a -> b -> a")

tovemar_linked_libraries(unwrapped "$<LINK_ONLY:tovemar_db>" "::@(0x1)" "$<TARGET_OBJECTS:x>" tovemar_util fmt::fmt)
if(NOT unwrapped STREQUAL "tovemar_db;tovemar_util")
  message(FATAL_ERROR "link list read as '${unwrapped}'")
endif()

# name, libraries with their links and sources ("lib:link,link:src.cpp,src.cpp"
# separated by spaces), headers, includes ("file:header,header" separated by
# spaces), the breaches expected (a list; empty for none).
# An owner table other than the fixtures' own may follow.
function(expect_includes name libraries headers includes expected)
  # The fixtures' own owner table (the layout's stays outside the function).
  set(TOVEMAR_HEADER_OWNERS app/sidebar_prefs.h=state)
  if(ARGN)
    set(TOVEMAR_HEADER_OWNERS ${ARGN})
  endif()
  set(TOVEMAR_LIBRARIES "")
  foreach(entry IN LISTS libraries)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 library)
    list(GET parts 1 links)
    list(GET parts 2 sources)
    string(REPLACE "," ";" links "${links}")
    string(REPLACE "," ";" sources "${sources}")
    list(APPEND TOVEMAR_LIBRARIES ${library})
    set(TOVEMAR_LINKS_${library} ${links})
    set(TOVEMAR_SOURCES_${library} ${sources})
  endforeach()
  foreach(entry IN LISTS includes)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 file)
    list(GET parts 1 included)
    string(REPLACE "," ";" included "${included}")
    set(TOVEMAR_INCLUDES_${file} ${included})
  endforeach()
  tovemar_include_breaches(found "${headers}")
  if(NOT "${found}" STREQUAL "${expected}")
    message(FATAL_ERROR "${name}: expected breaches '${expected}', found '${found}'")
  endif()
endfunction()

# A state below an updater and workspace access, as the layers stand, with
# one folder (app) holding two libraries and one header-only file of it named
# in the owner table. Quoted includes of files that are no library's header
# (a system header, a test helper) are left alone.
set(layers "util::util/text.cpp" "state:util:app/runtime_state.cpp"
    "access:state,util:access/scope.cpp" "updater:access,state:updater/cache.cpp"
    "startup:updater,access,state,util:app/startup.cpp")
set(headers util/text.h app/runtime_state.h app/sidebar_prefs.h app/startup.h access/scope.h access/tokens.h
    updater/cache.h updater/status.h)
expect_includes("downward only, directly or through others" "${layers}" "${headers}"
                "app/startup.cpp:app/startup.h,updater/status.h,util/text.h;app/runtime_state.h:app/sidebar_prefs.h;\
updater/cache.h:access/tokens.h;updater/cache.cpp:util/text.h;access/scope.cpp:support/temp_dir.h,sqlite3.h" "")
expect_includes("an upward include in a header" "${layers}" "${headers}"
                "app/runtime_state.h:app/sidebar_prefs.h,updater/status.h"
                "state includes updater/status.h of updater it does not link (app/runtime_state.h)")
expect_includes("an include of a sibling in a shared folder" "${layers}" "${headers}"
                "app/sidebar_prefs.h:app/startup.h;access/scope.cpp:updater/cache.h"
                "state includes app/startup.h of startup it does not link (app/sidebar_prefs.h);\
access includes updater/cache.h of updater it does not link (access/scope.cpp)")
expect_includes("a header of nobody's folder" "${layers}" "app/runtime_state.h;app/sidebar_prefs.h;lost/alone.h" ""
                "lost/alone.h belongs to no library (its folder holds 0: name it in TOVEMAR_HEADER_OWNERS)")

expect_includes("owner entries that name nothing" "${layers}" "${headers}" "app/startup.cpp:app/startup.h"
                "TOVEMAR_HEADER_OWNERS names app/moved_away.h, which is no header (app/moved_away.h=state);\
TOVEMAR_HEADER_OWNERS names stat, which is no library (app/sidebar_prefs.h=stat)"
                app/moved_away.h=state app/sidebar_prefs.h=stat)

# The same checks on files planted in a folder, so that reading them is
# tested too: includes that climb with "..", includes in angle brackets that
# the source root on the include path resolves, forward declarations of a
# type above, an owner entry left behind by a move. Beside each, its sound
# counterpart, which must pass.
if(NOT IS_ABSOLUTE "${FIXTURE_DIR}")
  message(FATAL_ERROR "FIXTURE_DIR must name a folder of the build for the planted files")
endif()
set(tree "${FIXTURE_DIR}/src")
file(REMOVE_RECURSE "${tree}")
file(WRITE "${tree}/util/text.h" "namespace tovemar::util {\nstruct Text {\n};\n}  // namespace tovemar::util\n")
file(WRITE "${tree}/util/text.cpp" "#include \"util/text.h\"\n")
file(WRITE "${tree}/db/settings.h" [=[
#include <vector>
#include "util/text.h"

namespace tovemar::tasks {
struct TaskRecord;
}
namespace tovemar::util {
struct Text;
}
namespace httplib {
class Client;
}
namespace tovemar::db {
class Settings final {
};
}  // namespace tovemar::db
]=])
file(WRITE "${tree}/db/settings.cpp" [=[
#include "settings.h"
#include <features/tasks/task_record.h>
#include <util/text.h>
#include <sqlite3.h>
]=])
# The same header reached by climbing out of the source root and back in,
# and by its absolute path, quoted and in angle brackets; beside them the
# same two spellings of a header db links, and of a file outside the root.
file(WRITE "${FIXTURE_DIR}/elsewhere.h" "")
file(WRITE "${tree}/db/climbing.cpp" [=[
#include "../../src/features/tasks/task_record.h"
#include "../../src/util/text.h"
#include "../../elsewhere.h"
]=])
file(WRITE "${tree}/db/absolute.h" "#include <${tree}/features/tasks/task_record.h>\n")
file(WRITE "${tree}/db/absolute.cpp" "#include \"${tree}/features/tasks/task_record.h\"
#include <${tree}/util/text.h>
#include \"${tree}/util/../db/settings.h\"
#include \"${FIXTURE_DIR}/elsewhere.h\"
")
file(WRITE "${tree}/features/tasks/task_record.h" [=[
#include "../../db/settings.h"
namespace tovemar::db {
class Settings;
}
namespace tovemar::tasks {
struct TaskRecord {
};
}  // namespace tovemar::tasks
]=])
file(WRITE "${tree}/features/tasks/task_record.cpp" "#include \"features/tasks/task_record.h\"\n")
file(WRITE "${tree}/features/notes/store/note_fts.h" "#include \"./note_sql.h\"\n#include \"../../../../outside.h\"\n")
file(WRITE "${tree}/features/notes/store/note_sql.h" "#include <db/settings.h>\n")
file(WRITE "${tree}/features/notes/store/note_fts.cpp" [=[
#include "note_fts.h"
#include "../commands/note_commands.h"
#include "../../tasks/../notes/./commands/note_commands.h"
#include "support/temp_dir.h"
]=])
file(WRITE "${tree}/features/notes/commands/note_commands.h" [=[
#include "../store/note_sql.h"
#include <features/tasks/task_record.h>
]=])
file(WRITE "${tree}/features/notes/commands/note_commands.cpp" "#include \"note_commands.h\"\n")
set(TOVEMAR_LIBRARIES util db tasks notes_store notes_commands)
set(TOVEMAR_LINKS_util "")
set(TOVEMAR_SOURCES_util util/text.cpp)
set(TOVEMAR_LINKS_db util)
set(TOVEMAR_SOURCES_db db/settings.cpp db/climbing.cpp db/absolute.cpp)
set(TOVEMAR_LINKS_tasks db)
set(TOVEMAR_SOURCES_tasks features/tasks/task_record.cpp)
set(TOVEMAR_LINKS_notes_store db)
set(TOVEMAR_SOURCES_notes_store features/notes/store/note_fts.cpp)
set(TOVEMAR_LINKS_notes_commands notes_store tasks)
set(TOVEMAR_SOURCES_notes_commands features/notes/commands/note_commands.cpp)
function(expect_tree_breaches expected)
  set(TOVEMAR_HEADER_OWNERS ${ARGN})
  tovemar_check_library_includes(found "${tree}")
  if(NOT "${found}" STREQUAL "${expected}")
    list(JOIN found "\n  " found_text)
    message(FATAL_ERROR "planted tree: expected breaches '${expected}', found:\n  ${found_text}")
  endif()
endfunction()
expect_tree_breaches("TOVEMAR_HEADER_OWNERS names features/notes/note_sql.h, which is no header \
(features/notes/note_sql.h=notes_store);\
db includes features/tasks/task_record.h of tasks it does not link (db/settings.cpp);\
db includes features/tasks/task_record.h of tasks it does not link (db/climbing.cpp);\
db includes features/tasks/task_record.h of tasks it does not link (db/absolute.cpp);\
db includes features/tasks/task_record.h of tasks it does not link (db/absolute.h);\
db declares tovemar::tasks::TaskRecord of tasks it does not link (db/settings.h);\
notes_store includes features/notes/commands/note_commands.h of notes_commands it does not link \
(features/notes/store/note_fts.cpp)"
                     features/notes/note_sql.h=notes_store features/notes/store/note_sql.h=notes_store)

include(${GRAPH_FILE})
list(LENGTH TOVEMAR_LIBRARIES count)
if(count LESS 10)
  message(FATAL_ERROR "the library graph names only ${count} libraries")
endif()
tovemar_library_cycle(cycle ${TOVEMAR_LIBRARIES})
if(cycle)
  message(FATAL_ERROR "The libraries form a cycle: ${cycle}")
endif()

# Every include of every library's files follows its links.
tovemar_check_library_includes(breaches ${SOURCE_DIR}/src)
if(breaches)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "Includes and declarations that do not follow the links (each library includes only headers "
                      "of libraries it links, directly or through others, and declares only their types):\n  ${text}")
endif()
