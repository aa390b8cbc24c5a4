# Writes the artifact manifest for the packed test web application.
# Inputs: ZIP (the archive), APP_PATH (its path below the server root),
# MANIFEST (the file to write), CLI_VERSION.
file(SHA384 "${ZIP}" app_sum)
set(sums "")
foreach(key IN ITEMS windows/quillbuild.exe linux/quillbuild osx/quillbuild
               windows_arm/quillbuild.exe linux_arm/quillbuild osx_arm/quillbuild)
  string(APPEND sums "      \"${key}\": \"\",\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" sums "${sums}")
file(WRITE "${MANIFEST}" "{
  \"app\": {
    \"version\": \"0.1.0-local\",
    \"sha384sum\": \"${app_sum}\",
    \"path\": \"${APP_PATH}\"
  },
  \"cli\": {
    \"version\": \"${CLI_VERSION}\",
    \"sha384sums\": {
${sums}    }
  },
  \"published\": \"2026-01-01T00:00:00Z\"
}
")
