# Writes the artifact manifest for the packed test web application.
# Inputs: ZIP (the archive), APP_PATH (its path below the server root),
# MANIFEST (the file to write), CLI_VERSION; optionally CLI_BINARY and
# CLI_KEY: the tool just built, published under its platform's key, so that
# a run against the local server sees no newer version.
file(SHA384 "${ZIP}" app_sum)
set(cli_sum "")
if(CLI_BINARY AND CLI_KEY)
  file(SHA384 "${CLI_BINARY}" cli_sum)
endif()
set(sums "")
foreach(key IN ITEMS windows/quillbuild.exe linux/quillbuild osx/quillbuild
               windows_arm/quillbuild.exe linux_arm/quillbuild osx_arm/quillbuild)
  set(sum "")
  if(key STREQUAL "${CLI_KEY}")
    set(sum "${cli_sum}")
  endif()
  string(APPEND sums "      \"${key}\": \"${sum}\",\n")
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
