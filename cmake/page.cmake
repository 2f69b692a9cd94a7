# The web page both windows load: built from ui/ by Vite into dist/ at the top of the tree.
# Sets, for the asset table that embeds it:
#   VIDLARK_PAGE_DIR     the folder holding the built page (dist/, index.html inside)
#   VIDLARK_PAGE_TARGET  the target that brings that folder up to date
# npm ci runs again only when the lock file changed; Vite runs again when anything in ui/ changed.
set(VIDLARK_PAGE_DIR ${PROJECT_SOURCE_DIR}/dist)
set(VIDLARK_PAGE_TARGET "")

set(_page_src ${PROJECT_SOURCE_DIR}/ui)
if(EXISTS ${_page_src}/package.json)
  find_program(VIDLARK_NPM npm REQUIRED)
  find_program(VIDLARK_NPX npx REQUIRED)

  # Shared by every build folder of this tree, since node_modules is too.
  set(_page_ci_stamp ${_page_src}/node_modules/.vidlark-npm-ci.stamp)
  add_custom_command(
    OUTPUT ${_page_ci_stamp}
    COMMAND ${VIDLARK_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${_page_ci_stamp}
    DEPENDS ${_page_src}/package.json ${_page_src}/package-lock.json
    WORKING_DIRECTORY ${_page_src}
    COMMENT "Installing the page's npm packages"
    VERBATIM)

  file(GLOB_RECURSE _page_inputs CONFIGURE_DEPENDS
       ${_page_src}/src/* ${_page_src}/stubs/* ${_page_src}/public/*)
  list(FILTER _page_inputs EXCLUDE REGEX "\\.test\\.js$")
  file(GLOB _page_settings CONFIGURE_DEPENDS ${_page_src}/.env ${_page_src}/.env.*)
  set(_page_build_stamp ${CMAKE_CURRENT_BINARY_DIR}/page-build.stamp)
  add_custom_command(
    OUTPUT ${_page_build_stamp}
    BYPRODUCTS ${VIDLARK_PAGE_DIR}/index.html
    COMMAND ${VIDLARK_NPX} --no-install vite build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_page_build_stamp}
    DEPENDS ${_page_ci_stamp} ${_page_inputs} ${_page_settings}
            ${_page_src}/index.html ${_page_src}/vite.config.js
    WORKING_DIRECTORY ${_page_src}
    COMMENT "Building the page into dist/"
    VERBATIM)

  add_custom_target(vidlark_page ALL DEPENDS ${_page_build_stamp})
  set(VIDLARK_PAGE_TARGET vidlark_page)
endif()
