# The dashboard's web libraries come from npm (package.json and
# package-lock.json at the top of the tree; scripts/setup runs `npm ci`).
# Their files are copied from node_modules into the generated assets below
# web/static and packed with the pages' own files (assets/web); none of them
# is kept in the repository. qv_dashboard_lib_files lists the copies (paths
# below the generated assets) for the embedded tree.
set(qv_node_modules ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${qv_node_modules}/bootstrap/package.json)
  message(FATAL_ERROR "The dashboard's web libraries are not installed: run scripts/setup (it runs npm ci)")
endif()

# "<folder below node_modules>|<folder below web/static>|<patterns, comma-separated>"
set(qv_dashboard_libs
    "jquery/dist|lib/jquery|jquery.min.js"
    "bootstrap/dist/css|lib/bootstrap/css|bootstrap.min.css"
    "bootstrap/dist/js|lib/bootstrap/js|bootstrap.min.js"
    "bootstrap/dist/fonts|lib/bootstrap/fonts|*"
    "font-awesome/css|lib/font-awesome/css|font-awesome.min.css"
    "font-awesome/fonts|lib/font-awesome/fonts|*"
    "metismenu/dist|lib/metismenu|metisMenu.min.css,metisMenu.min.js"
    "startbootstrap-sb-admin-2/dist/css|sb/dist/css|sb-admin-2.min.css"
    "startbootstrap-sb-admin-2/dist/js|sb/dist/js|sb-admin-2.min.js"
    "flag-icon-css/css|lib/flag-icon-css/css|flag-icon.min.css"
    "flag-icon-css/flags/1x1|lib/flag-icon-css/flags/1x1|*.svg"
    "flag-icon-css/flags/4x3|lib/flag-icon-css/flags/4x3|*.svg")

set(qv_dashboard_lib_files)
foreach(entry ${qv_dashboard_libs})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  list(GET parts 2 patterns)
  string(REPLACE "," ";" patterns "${patterns}")
  set(globs)
  foreach(p ${patterns})
    list(APPEND globs ${qv_node_modules}/${from}/${p})
  endforeach()
  file(GLOB names CONFIGURE_DEPENDS RELATIVE ${qv_node_modules}/${from} ${globs})
  if(NOT names)
    message(FATAL_ERROR "node_modules/${from} holds none of ${patterns}: run scripts/setup again")
  endif()
  foreach(name ${names})
    set(out ${qv_generated_assets}/web/static/${to}/${name})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${qv_node_modules}/${from}/${name} ${out}
      DEPENDS ${qv_node_modules}/${from}/${name}
      VERBATIM)
    list(APPEND qv_dashboard_lib_files web/static/${to}/${name})
  endforeach()
endforeach()
