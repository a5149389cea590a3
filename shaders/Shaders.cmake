# The application's default shader library: the files of shaders/, copied
# into a "shaders" folder beside a program whenever they change.
set(KESTREL_SHADER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTREL_SHADER_FILES camVertex.vert camFragment.frag)

function(kestrel_copy_shaders target)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  string(MD5 key ${dir})
  set(copy kestrel_shaders_${key})
  if(TARGET ${copy})
    add_dependencies(${target} ${copy})
    return()
  endif()
  set(outputs)
  foreach(file ${KESTREL_SHADER_FILES})
    add_custom_command(OUTPUT ${dir}/shaders/${file}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTREL_SHADER_SOURCE_DIR}/${file} ${dir}/shaders/${file}
      DEPENDS ${KESTREL_SHADER_SOURCE_DIR}/${file} VERBATIM)
    list(APPEND outputs ${dir}/shaders/${file})
  endforeach()
  add_custom_target(${copy} DEPENDS ${outputs})
  add_dependencies(${target} ${copy})
endfunction()
