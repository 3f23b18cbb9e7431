# Helpers that turn one source file into one extension module installed at
# the dotted path its location names.

set(QALVOR_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

function(_qalvor_place target reldir)
  if(QALVOR_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${QALVOR_SRC_ROOT}/${reldir})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${reldir})
endfunction()

function(_qalvor_common target)
  target_include_directories(${target} PRIVATE ${QALVOR_SRC_ROOT}/qalvor/_cpp)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# src/qalvor/render/panel.cpp -> module qalvor.render.panel
function(qalvor_add_module source)
  file(RELATIVE_PATH rel ${QALVOR_SRC_ROOT} ${source})
  get_filename_component(reldir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME_WE)
  string(REPLACE "/" "_" target "${reldir}_${name}")
  pybind11_add_module(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  # pybind11's cast errors name the wanted C++ type, which module.hpp's
  # translation puts in plain words.
  target_compile_definitions(${target} PRIVATE QALVOR_MODULE_NAME=${name} PYBIND11_DETAILED_ERROR_MESSAGES)
  _qalvor_common(${target})
  _qalvor_place(${target} ${reldir})
endfunction()

# src/qalvor/proto/panel.proto -> module qalvor.proto.panel_msg, built from the
# one message-module source with the descriptor the schema compiler produced.
function(qalvor_add_message_module proto)
  get_filename_component(stem ${proto} NAME_WE)
  set(name ${stem}_msg)
  set(target qalvor_proto_${name})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.inc)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/descriptor_inc.py
            --root ${QALVOR_SRC_ROOT} --proto ${proto} --module ${name} --out ${gen}
    DEPENDS ${proto} ${PROJECT_SOURCE_DIR}/tools/descriptor_inc.py
    COMMENT "Compiling schema ${stem}.proto"
    VERBATIM)
  Python_add_library(${target} MODULE WITH_SOABI
    ${QALVOR_SRC_ROOT}/qalvor/proto/message_module.cpp ${gen})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_compile_definitions(${target} PRIVATE
    QALVOR_MODULE_NAME=${name} QALVOR_DESCRIPTOR_INC="${gen}")
  _qalvor_common(${target})
  _qalvor_place(${target} qalvor/proto)
endfunction()
