# velmo_bundle_info(<target>
#     [NAME name] [DISPLAY_NAME name] [IDENTIFIER id] [ID_SUFFIX suffix]
#     [SHORT_VERSION x.y.z] [BUILD n] [CLOUD_ENVIRONMENT Development|Production]
#     [URL_SCHEME word] [EXTRA_JSON file.json])
#
# Compiles the program's bundle information into <target> as the Qt resource
# ":/bundle/Info.json", read at run time by platform::bundle (BundleInfo.h).
# Defaults: name "Velmo", identifier "app.velmo.Velmo" + suffix, URL scheme
# "velmo" + suffix, the project version, build 1, environment from
# VELMO_CLOUD_ENVIRONMENT. The suffix defaults to VELMO_BUNDLE_ID_SUFFIX.
# Telemetry keys come from cache variables and are left out when empty:
# VELMO_POSTHOG_PROJECT_TOKEN, VELMO_POSTHOG_HOST, VELMO_SENTRY_DSN,
# VELMO_SENTRY_ENVIRONMENT, VELMO_SENTRY_RELEASE.
# EXTRA_JSON: a JSON object whose members are merged in last.

set(VELMO_BUNDLE_ID_SUFFIX "" CACHE STRING "Suffix of the bundle and app-group identifiers (e.g. .debug)")
set(VELMO_CLOUD_ENVIRONMENT "Development" CACHE STRING "Cloud sync environment: Development or Production")
set(VELMO_BUNDLE_BUILD "1" CACHE STRING "Build number (CFBundleVersion)")
set(VELMO_POSTHOG_PROJECT_TOKEN "" CACHE STRING "Analytics project token (PostHogProjectToken)")
set(VELMO_POSTHOG_HOST "" CACHE STRING "Analytics ingestion host (PostHogHost)")
set(VELMO_SENTRY_DSN "" CACHE STRING "Crash-report DSN (SentryDSN)")
set(VELMO_SENTRY_ENVIRONMENT "" CACHE STRING "Crash-report environment (SentryEnvironment)")
set(VELMO_SENTRY_RELEASE "" CACHE STRING "Crash-report release (SentryRelease)")

function(_velmo_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(velmo_bundle_info target)
  cmake_parse_arguments(ARG ""
    "NAME;DISPLAY_NAME;IDENTIFIER;ID_SUFFIX;SHORT_VERSION;BUILD;CLOUD_ENVIRONMENT;URL_SCHEME;EXTRA_JSON" "" ${ARGN})
  if(NOT DEFINED ARG_ID_SUFFIX)
    set(ARG_ID_SUFFIX "${VELMO_BUNDLE_ID_SUFFIX}")
  endif()
  if(NOT ARG_NAME)
    set(ARG_NAME "Velmo")
  endif()
  if(NOT ARG_DISPLAY_NAME)
    set(ARG_DISPLAY_NAME "${ARG_NAME}")
  endif()
  if(NOT ARG_IDENTIFIER)
    set(ARG_IDENTIFIER "app.velmo.Velmo${ARG_ID_SUFFIX}")
  endif()
  if(NOT ARG_SHORT_VERSION)
    set(ARG_SHORT_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT ARG_BUILD)
    set(ARG_BUILD "${VELMO_BUNDLE_BUILD}")
  endif()
  if(NOT ARG_CLOUD_ENVIRONMENT)
    set(ARG_CLOUD_ENVIRONMENT "${VELMO_CLOUD_ENVIRONMENT}")
  endif()
  if(NOT ARG_URL_SCHEME)
    set(ARG_URL_SCHEME "velmo${ARG_ID_SUFFIX}")
  endif()

  set(json "{}")
  foreach(pair
      "CFBundleName=${ARG_NAME}"
      "CFBundleDisplayName=${ARG_DISPLAY_NAME}"
      "CFBundleIdentifier=${ARG_IDENTIFIER}"
      "CFBundleShortVersionString=${ARG_SHORT_VERSION}"
      "CFBundleVersion=${ARG_BUILD}"
      "CloudSyncEnvironment=${ARG_CLOUD_ENVIRONMENT}"
      "PostHogProjectToken=${VELMO_POSTHOG_PROJECT_TOKEN}"
      "PostHogHost=${VELMO_POSTHOG_HOST}"
      "SentryDSN=${VELMO_SENTRY_DSN}"
      "SentryEnvironment=${VELMO_SENTRY_ENVIRONMENT}"
      "SentryRelease=${VELMO_SENTRY_RELEASE}")
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR vstart "${eq} + 1")
    string(SUBSTRING "${pair}" ${vstart} -1 value)
    if(NOT value STREQUAL "")
      _velmo_json_string(quoted "${value}")
      string(JSON json SET "${json}" "${key}" "${quoted}")
    endif()
  endforeach()
  if(NOT ARG_ID_SUFFIX STREQUAL "")
    _velmo_json_string(quoted "${ARG_ID_SUFFIX}")
    string(JSON json SET "${json}" "VLBundleIDSuffix" "${quoted}")
  endif()
  _velmo_json_string(qid "${ARG_IDENTIFIER}")
  _velmo_json_string(qscheme "${ARG_URL_SCHEME}")
  string(JSON json SET "${json}" "CFBundleURLTypes"
         "[{\"CFBundleURLName\": ${qid}, \"CFBundleURLSchemes\": [${qscheme}]}]")
  if(ARG_EXTRA_JSON)
    get_filename_component(extra "${ARG_EXTRA_JSON}" ABSOLUTE)
    file(READ "${extra}" extra_json)
    string(JSON n LENGTH "${extra_json}")
    if(n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON key MEMBER "${extra_json}" ${i})
        string(JSON member GET "${extra_json}" "${key}")
        string(JSON type TYPE "${extra_json}" "${key}")
        if(type STREQUAL "STRING")
          _velmo_json_string(member "${member}")
        endif()
        string(JSON json SET "${json}" "${key}" "${member}")
      endforeach()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${extra}")
  endif()

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/bundle-info/${target}")
  # Written through a copy so that the resource is rebuilt only when it changed.
  file(WRITE "${dir}/Info.json.new" "${json}\n")
  configure_file("${dir}/Info.json.new" "${dir}/Info.json" COPYONLY)
  qt_add_resources(${target} "${target}_bundle_info" PREFIX "/bundle" BASE "${dir}" FILES "${dir}/Info.json")
endfunction()
