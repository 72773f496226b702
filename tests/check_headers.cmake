# Fails when a header under src/ includes <nlohmann/json.hpp>: headers include
# nlohmann/json_fwd.hpp only (through json/value.h), or every file that
# includes them pays for the whole library. Nothing else fails on it (and a
# precompiled header would hide the cost), so it is checked here.
# SOURCE_DIR: the project's source folder.
file(GLOB_RECURSE headers "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.hpp")
set(breaches "")
foreach(header IN LISTS headers)
  file(STRINGS "${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]nlohmann/json\\.hpp[>\"]")
  if(lines)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${header}")
    list(APPEND breaches "${name}")
  endif()
endforeach()
if(breaches)
  message(FATAL_ERROR "headers including <nlohmann/json.hpp> (include json/value.h instead): ${breaches}")
endif()
