# Debian ships no pkg-config file for xmlrpc-c; its own xmlrpc-c-config
# script knows the flags and the library order for the Abyss server.
find_program(XMLRPC_C_CONFIG xmlrpc-c-config)

if(XMLRPC_C_CONFIG)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} c++2 abyss-server --libs
                  OUTPUT_VARIABLE _xmlrpc_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} c++2 abyss-server --cflags
                  OUTPUT_VARIABLE _xmlrpc_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${XMLRPC_C_CONFIG} --version
                  OUTPUT_VARIABLE XmlrpcC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(_xmlrpc_libs UNIX_COMMAND "${_xmlrpc_libs}")
  separate_arguments(_xmlrpc_cflags UNIX_COMMAND "${_xmlrpc_cflags}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(XmlrpcC
  REQUIRED_VARS XMLRPC_C_CONFIG _xmlrpc_libs
  VERSION_VAR XmlrpcC_VERSION)

if(XmlrpcC_FOUND AND NOT TARGET XmlrpcC::abyss_server)
  add_library(XmlrpcC::abyss_server INTERFACE IMPORTED)
  set_target_properties(XmlrpcC::abyss_server PROPERTIES
    INTERFACE_COMPILE_OPTIONS "${_xmlrpc_cflags}"
    INTERFACE_LINK_LIBRARIES "${_xmlrpc_libs}")
endif()
