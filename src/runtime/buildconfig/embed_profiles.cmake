# Writes OUT: a C++ source holding every profiles/*.yaml as a string, keyed by its path.
file(GLOB _profiles RELATIVE ${DIR} ${DIR}/profiles/*.yaml)
list(SORT _profiles)
set(_entries "")
foreach(_p ${_profiles})
  file(READ ${DIR}/${_p} _text)
  string(APPEND _entries "    {\"${_p}\", R\"yaml(${_text})yaml\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from profiles/*.yaml at build time.
#include \"runtime/buildconfig/embedded_profiles.h\"

namespace stintra::buildconfig {

const std::vector<EmbeddedFile>& EmbeddedProfiles() {
  static const std::vector<EmbeddedFile> files = {
${_entries}  };
  return files;
}

}  // namespace stintra::buildconfig
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
