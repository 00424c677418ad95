# Run by CPack's External generator once it has staged the installed tree: makes the image file
# from that tree, and hands it back to CPack, which puts it beside the other packages.
set(appimage ${CPACK_TEMPORARY_DIRECTORY}/${CPACK_BRISEL_APPIMAGE_FILE_NAME})
execute_process(
  COMMAND ${CPACK_BRISEL_APPIMAGE_MAKER} ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_BRISEL_APPIMAGE_RUNTIME} ${appimage}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making ${CPACK_BRISEL_APPIMAGE_FILE_NAME} failed:\n${output}")
endif()
message(STATUS "${output}")
set(CPACK_EXTERNAL_BUILT_PACKAGES ${appimage})
