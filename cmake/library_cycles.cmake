# Library layering: every tovemar_* library depends only downward, so the
# graph of their link lists has no cycle. The configure step fails on one.
#
# tovemar_library_cycle(<out> <node>...) reads the edges of each node from the
# variable TOVEMAR_LINKS_<node> (a list of node names; names outside the node
# list are ignored) and sets <out> to one cycle as "a -> b -> a", or to the
# empty string when there is none. Usable in script mode as well.
function(tovemar_library_cycle out)
  set(nodes ${ARGN})
  # Kahn's algorithm on reversed edges: repeatedly drop nodes with no
  # remaining dependency. What cannot be dropped lies on or above a cycle.
  foreach(node IN LISTS nodes)
    set(pending_${node} "")
    foreach(dep IN LISTS TOVEMAR_LINKS_${node})
      if(dep IN_LIST nodes)
        list(APPEND pending_${node} ${dep})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES pending_${node})
  endforeach()
  set(remaining ${nodes})
  set(progress TRUE)
  while(progress)
    set(progress FALSE)
    foreach(node IN LISTS remaining)
      if(pending_${node} STREQUAL "")
        list(REMOVE_ITEM remaining ${node})
        foreach(other IN LISTS remaining)
          list(REMOVE_ITEM pending_${other} ${node})
        endforeach()
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  if(remaining STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # Every remaining node still depends on a remaining node: walk those edges
  # until a node repeats; the walk from its first visit is a cycle.
  list(GET remaining 0 node)
  set(path "")
  while(NOT node IN_LIST path)
    list(APPEND path ${node})
    list(GET pending_${node} 0 node)
  endwhile()
  list(FIND path ${node} start)
  list(SUBLIST path ${start} -1 cycle)
  list(APPEND cycle ${node})
  list(JOIN cycle " -> " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The tovemar_* libraries named in a link list: generator expressions that
# only wrap a name ($<LINK_ONLY:x>) are unwrapped, others are left out.
function(tovemar_linked_libraries out)
  set(names "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^\\$<LINK_ONLY:([^>$]+)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item MATCHES "^tovemar_[A-Za-z0-9_]+$")
      list(APPEND names ${item})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Every library target defined under dir and its subdirectories.
function(tovemar_library_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(libraries "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tovemar_library_targets(${sub} sub_libraries)
    list(APPEND libraries ${sub_libraries})
  endforeach()
  set(${out} ${libraries} PARENT_SCOPE)
endfunction()

# Fails the configure step when the libraries under dir form a cycle, and
# writes their link graph to graph_file for the test that checks it again.
function(tovemar_check_library_cycles dir graph_file)
  tovemar_library_targets(${dir} libraries)
  set(graph "set(TOVEMAR_LIBRARIES ${libraries})\n")
  foreach(library IN LISTS libraries)
    get_target_property(type ${library} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${library} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${library} INTERFACE_LINK_LIBRARIES)
    tovemar_linked_libraries(TOVEMAR_LINKS_${library} ${links} ${interface_links})
    string(APPEND graph "set(TOVEMAR_LINKS_${library} ${TOVEMAR_LINKS_${library}})\n")
    tovemar_library_sources(sources ${library} ${dir})
    string(APPEND graph "set(TOVEMAR_SOURCES_${library} ${sources})\n")
  endforeach()
  file(WRITE ${graph_file} "${graph}")
  tovemar_library_cycle(cycle ${libraries})
  if(cycle)
    message(FATAL_ERROR "The libraries form a cycle (each depends only on libraries below it): ${cycle}")
  endif()
endfunction()

# Includes follow the links: a library's files include only headers of the
# library itself or of libraries it links, directly or through others. The
# link check above cannot see an include, and a header of a library that is
# not linked compiles as long as its functions stay inline or some other
# library happens to bring them in.
#
# Which library a header belongs to, for today's layout where some folders
# hold several libraries: the library that compiles the .cpp of the same stem
# in the same folder; else the one library whose sources share its folder;
# else the entry of TOVEMAR_HEADER_OWNERS ("header=library" items), which
# names the header-only files of shared folders. Paths are relative to the
# source root ("state/runtime_state.h"); an entry whose header or library
# does not exist is itself a breach, so a moved header cannot leave a stale
# entry behind.
set(TOVEMAR_HEADER_OWNERS
    platform/keep_awake.h=tovemar_platform
    platform/managed_state.h=tovemar_platform)

# The file (relative to root) an include names, as the compiler finds it with
# the source root on the include path: an absolute name as it stands; a
# quoted name in the including file's own folder first, then below the root;
# an angle-bracket name below the root only. Each candidate is made absolute
# and normalised before it is read against the root, so ".." and "." are
# resolved wherever they lead: "../commands/x.h", a climb out of the root and
# back in, and an absolute path are all seen as the header they reach. The
# first candidate that is a file ends the search, as it ends the compiler's.
# Empty when that file lies outside the root (a system or third-party header)
# or no candidate is a file.
function(tovemar_resolve_include out root dir name quoted)
  set(${out} "" PARENT_SCOPE)
  cmake_path(SET base NORMALIZE "${root}/")
  if(IS_ABSOLUTE "${name}")
    set(candidates "${name}")
  elseif(quoted AND dir)
    set(candidates "${base}${dir}/${name}" "${base}${name}")
  else()
    set(candidates "${base}${name}")
  endif()
  foreach(candidate IN LISTS candidates)
    cmake_path(SET candidate NORMALIZE "${candidate}")
    if(NOT EXISTS "${candidate}" OR IS_DIRECTORY "${candidate}")
      continue()
    endif()
    string(LENGTH "${base}" length)
    string(SUBSTRING "${candidate}" 0 ${length} head)
    if(head STREQUAL base)
      string(SUBSTRING "${candidate}" ${length} -1 relative)
      set(${out} "${relative}" PARENT_SCOPE)
    endif()
    return()
  endforeach()
endfunction()

# Sets, for each file (relative to root) in the caller's scope:
# TOVEMAR_INCLUDES_<file>, the files below root it includes, quoted or in
# angle brackets (see tovemar_resolve_include); TOVEMAR_DECLARES_<file>, the
# types it declares without defining them ("struct X;" or "class X;" at the
# start of a line, as "<namespace>::X" of the namespace opened last before
# it); and TOVEMAR_DEFINES_<file>, the types it defines the same way
# ("struct X {", "class X final : ..."). Only what starts a line is read:
# that is where this code base writes namespaces and their types.
macro(tovemar_read_includes root)
  foreach(_tovemar_file IN ITEMS ${ARGN})
    file(STRINGS "${root}/${_tovemar_file}" _tovemar_lines
         REGEX "^([ \t]*#[ \t]*include[ \t]*[\"<]|namespace [A-Za-z_:]+ {|(struct|class) [A-Za-z_])")
    set(TOVEMAR_INCLUDES_${_tovemar_file} "")
    set(TOVEMAR_DECLARES_${_tovemar_file} "")
    set(TOVEMAR_DEFINES_${_tovemar_file} "")
    set(_tovemar_namespace "")
    get_filename_component(_tovemar_dir "${_tovemar_file}" DIRECTORY)
    foreach(_tovemar_line IN LISTS _tovemar_lines)
      if(_tovemar_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        tovemar_resolve_include(_tovemar_name "${root}" "${_tovemar_dir}" "${CMAKE_MATCH_1}" TRUE)
      elseif(_tovemar_line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        tovemar_resolve_include(_tovemar_name "${root}" "${_tovemar_dir}" "${CMAKE_MATCH_1}" FALSE)
      elseif(_tovemar_line MATCHES "^namespace ([A-Za-z_:]+) {")
        set(_tovemar_namespace "${CMAKE_MATCH_1}")
        continue()
      elseif(_tovemar_line MATCHES "^(struct|class) ([A-Za-z_][A-Za-z0-9_]*) *;")
        if(_tovemar_namespace)
          list(APPEND TOVEMAR_DECLARES_${_tovemar_file} "${_tovemar_namespace}::${CMAKE_MATCH_2}")
        endif()
        continue()
      elseif(_tovemar_line MATCHES "^(struct|class) ([A-Za-z_][A-Za-z0-9_]*)( final)? *[:{]")
        if(_tovemar_namespace)
          list(APPEND TOVEMAR_DEFINES_${_tovemar_file} "${_tovemar_namespace}::${CMAKE_MATCH_2}")
        endif()
        continue()
      else()
        continue()
      endif()
      if(_tovemar_name)
        list(APPEND TOVEMAR_INCLUDES_${_tovemar_file} "${_tovemar_name}")
      endif()
    endforeach()
  endforeach()
endmacro()

# Every library reachable from library through its links (itself included).
function(tovemar_reachable out library)
  set(seen ${library})
  set(queue ${library})
  while(queue)
    list(POP_FRONT queue node)
    foreach(dep IN LISTS TOVEMAR_LINKS_${node})
      if(NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# tovemar_include_breaches(<out> <headers>) sets <out> to one line per
# include of a header of a library not linked, as "<library> includes
# <header> of <library> it does not link (<file>)"; per declaration of a type
# that only a library not linked defines, as "<library> declares <type> of
# <library> it does not link (<file>)"; per header that belongs to no
# library; and per TOVEMAR_HEADER_OWNERS entry that names no header or no
# library. Reads TOVEMAR_LIBRARIES, TOVEMAR_LINKS_<library>,
# TOVEMAR_SOURCES_<library> (its .cpp files), TOVEMAR_HEADER_OWNERS and
# TOVEMAR_INCLUDES_<file>, TOVEMAR_DECLARES_<file>, TOVEMAR_DEFINES_<file>;
# headers is every header below the root. An include of a file that is not in
# headers (a test helper, a system header written with quotes) is not a
# library's and is left alone, as is a declaration of a type no library
# defines (a third-party type).
function(tovemar_include_breaches out headers)
  set(breaches "")
  foreach(library IN LISTS TOVEMAR_LIBRARIES)
    set(files_${library} ${TOVEMAR_SOURCES_${library}})
    foreach(source IN LISTS TOVEMAR_SOURCES_${library})
      string(REGEX REPLACE "\\.[^./]*$" "" stem "${source}")
      set(stem_owner_${stem} ${library})
      get_filename_component(dir "${source}" DIRECTORY)
      list(APPEND dir_libraries_${dir} ${library})
      list(REMOVE_DUPLICATES dir_libraries_${dir})
    endforeach()
  endforeach()
  foreach(entry IN LISTS TOVEMAR_HEADER_OWNERS)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 header)
    list(GET parts 1 library)
    set(table_owner_${header} ${library})
    if(NOT header IN_LIST headers)
      list(APPEND breaches "TOVEMAR_HEADER_OWNERS names ${header}, which is no header (${entry})")
    endif()
    if(NOT library IN_LIST TOVEMAR_LIBRARIES)
      list(APPEND breaches "TOVEMAR_HEADER_OWNERS names ${library}, which is no library (${entry})")
    endif()
  endforeach()
  foreach(header IN LISTS headers)
    string(REGEX REPLACE "\\.[^./]*$" "" stem "${header}")
    get_filename_component(dir "${header}" DIRECTORY)
    list(LENGTH dir_libraries_${dir} sharing)
    if(DEFINED stem_owner_${stem})
      set(owner ${stem_owner_${stem}})
    elseif(DEFINED table_owner_${header})
      set(owner ${table_owner_${header}})
    elseif(sharing EQUAL 1)
      set(owner ${dir_libraries_${dir}})
    else()
      list(APPEND breaches "${header} belongs to no library (its folder holds ${sharing}: name it in TOVEMAR_HEADER_OWNERS)")
      continue()
    endif()
    set(owner_${header} ${owner})
    list(APPEND files_${owner} ${header})
  endforeach()
  # Which libraries define each type: usually one. A type of an anonymous
  # namespace counts for the named namespace around it, which can only add a
  # definer and so never makes a breach of a sound declaration.
  foreach(library IN LISTS TOVEMAR_LIBRARIES)
    foreach(file IN LISTS files_${library})
      foreach(type IN LISTS TOVEMAR_DEFINES_${file})
        string(REPLACE "::" "." key "${type}")
        list(APPEND definers_${key} ${library})
      endforeach()
    endforeach()
  endforeach()
  foreach(library IN LISTS TOVEMAR_LIBRARIES)
    tovemar_reachable(linked ${library})
    foreach(file IN LISTS files_${library})
      foreach(included IN LISTS TOVEMAR_INCLUDES_${file})
        if(NOT DEFINED owner_${included})
          continue()
        endif()
        set(owner ${owner_${included}})
        if(NOT owner IN_LIST linked)
          list(APPEND breaches "${library} includes ${included} of ${owner} it does not link (${file})")
        endif()
      endforeach()
      # A forward declaration names a type without including its header; it
      # ties the library to the definer as much as an include does.
      foreach(type IN LISTS TOVEMAR_DECLARES_${file})
        string(REPLACE "::" "." key "${type}")
        if(NOT DEFINED definers_${key})
          continue()
        endif()
        set(reached FALSE)
        foreach(definer IN LISTS definers_${key})
          if(definer IN_LIST linked)
            set(reached TRUE)
          endif()
        endforeach()
        if(NOT reached)
          list(JOIN definers_${key} ", " owners)
          list(APPEND breaches "${library} declares ${type} of ${owners} it does not link (${file})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES breaches)
  set(${out} "${breaches}" PARENT_SCOPE)
endfunction()

# The .cpp files of a target below root, relative to root.
function(tovemar_library_sources out target root)
  get_target_property(type ${target} TYPE)
  set(relative "")
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|c)$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH path "${root}" "${path}")
    if(NOT path MATCHES "^\\.\\./")
      list(APPEND relative ${path})
    endif()
  endforeach()
  set(${out} ${relative} PARENT_SCOPE)
endfunction()

# tovemar_check_library_includes(<out> <root>): the include breaches of the
# libraries below root (see tovemar_include_breaches), with the graph of
# tovemar_check_library_cycles already read into the caller's scope.
macro(tovemar_check_library_includes out root)
  file(GLOB_RECURSE _tovemar_headers RELATIVE "${root}" "${root}/*.h" "${root}/*.hpp")
  set(_tovemar_files ${_tovemar_headers})
  foreach(_tovemar_library IN LISTS TOVEMAR_LIBRARIES)
    list(APPEND _tovemar_files ${TOVEMAR_SOURCES_${_tovemar_library}})
  endforeach()
  tovemar_read_includes("${root}" ${_tovemar_files})
  tovemar_include_breaches(${out} "${_tovemar_headers}")
endmacro()
