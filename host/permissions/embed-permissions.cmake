# Writes OUT, a C++ file that holds every groups/*.json of GROUP_DIR and PROGRAM_FILE as raw
# string literals. Run at build time by the custom command in CMakeLists.txt.

set(delimiter "orvel_perm")

function(append_literal var path)
  file(READ ${path} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw string delimiter ${delimiter}")
  endif()
  set(${var} "${${var}}R\"${delimiter}(${text})${delimiter}\"" PARENT_SCOPE)
endfunction()

file(GLOB group_files ${GROUP_DIR}/*.json)
list(SORT group_files)

set(cc "// Generated from host/permissions by embed-permissions.cmake. Do not edit.\n")
string(APPEND cc "#include \"runtime/permission_data.h\"\n\nnamespace orvel {\nnamespace {\n\n")
string(APPEND cc "constexpr EmbeddedPermissionFile kGroupFiles[] = {\n")
foreach(f ${group_files})
  get_filename_component(name ${f} NAME)
  string(APPEND cc "    {\"${name}\",\n     ")
  append_literal(cc ${f})
  string(APPEND cc "},\n")
endforeach()
string(APPEND cc "};\n\nconstexpr std::string_view kProgramFile =\n    ")
append_literal(cc ${PROGRAM_FILE})
string(APPEND cc ";\n\n}  // namespace\n\n")
string(APPEND cc "std::span<const EmbeddedPermissionFile> BuiltinPermissionGroupFiles() {\n")
string(APPEND cc "  return kGroupFiles;\n}\n\n")
string(APPEND cc "std::string_view BuiltinProgramPermissionFile() { return kProgramFile; }\n\n")
string(APPEND cc "}  // namespace orvel\n")

file(WRITE ${OUT}.tmp "${cc}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
