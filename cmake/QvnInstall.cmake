# The manual page (from the program's own help, with help2man), the shell completions and the
# install rules: `cmake --install build [--prefix DIR]`.
include(GNUInstallDirs)

find_program(QVN_HELP2MAN help2man)
if(QVN_HELP2MAN)
  set(qvn_man ${PROJECT_BINARY_DIR}/qvn.1)
  add_custom_command(OUTPUT ${qvn_man}
    COMMAND ${CMAKE_COMMAND} -E env QVN_BIN=$<TARGET_FILE:qvn>
            ${QVN_HELP2MAN} --no-info --no-discard-stderr --include ${PROJECT_SOURCE_DIR}/scripts/man/qvn.h2m
            --name "share a file or folder with a link" --output ${qvn_man} ${PROJECT_SOURCE_DIR}/scripts/man/qvn
    DEPENDS qvn ${PROJECT_SOURCE_DIR}/scripts/man/qvn ${PROJECT_SOURCE_DIR}/scripts/man/qvn.h2m
    COMMENT "Building the qvn manual page from its help"
    VERBATIM)
  add_custom_target(qvn_man ALL DEPENDS ${qvn_man})
  install(FILES ${qvn_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual page (Debian: help2man)")
endif()

install(TARGETS qvn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window module, loaded by qvn from <prefix>/<libdir>/quorvane when the window opens.
if(TARGET qvn-gui)
  install(TARGETS qvn-gui LIBRARY DESTINATION ${QVN_GUI_MODULE_LIBDIR})
endif()
if(TARGET qvn-relay)
  install(TARGETS qvn-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The browser page; the program looks for it in <prefix>/share/quorvane beside its bin directory.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/qvn.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qvn)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/_qvn DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
