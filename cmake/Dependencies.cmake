# Third-party dependencies, all from the distribution's packages.
find_package(Protobuf REQUIRED)
find_package(Threads REQUIRED)

# Debian ships the Android host libraries under an "android" folder of the
# system's include and library directories.
find_path(ANDROID_INCLUDE_DIR android-base/logging.h PATH_SUFFIXES android REQUIRED)
find_library(ANDROID_LIBBASE base PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
             NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LIBLOG log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
             NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LIBCUTILS cutils PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
             NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LIBUTILS utils PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
             NO_DEFAULT_PATH REQUIRED)
get_filename_component(ANDROID_LIBRARY_DIR ${ANDROID_LIBBASE} DIRECTORY)

foreach(lib base log cutils utils)
  string(TOUPPER ${lib} upper)
  add_library(android::${lib} SHARED IMPORTED)
  set_target_properties(android::${lib} PROPERTIES
    IMPORTED_LOCATION ${ANDROID_LIB${upper}}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_INCLUDE_DIR})
endforeach()
set_property(TARGET android::base APPEND PROPERTY INTERFACE_LINK_LIBRARIES android::log)
set_property(TARGET android::cutils APPEND PROPERTY INTERFACE_LINK_LIBRARIES android::log)
set_property(TARGET android::utils APPEND PROPERTY INTERFACE_LINK_LIBRARIES android::cutils android::log)

# Everything we build finds the Android libraries at run time.
set(CMAKE_BUILD_RPATH ${ANDROID_LIBRARY_DIR})
set(CMAKE_INSTALL_RPATH ${ANDROID_LIBRARY_DIR})

if(LUMETRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMETRA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The inference runtime of the cross-calibration models: Arm NN with its
# TensorFlow Lite parser (Debian ships no CMake configuration for them) and
# the flatbuffers library and compiler for the model file schema.
find_path(ARMNN_INCLUDE_DIR armnn/ArmNN.hpp REQUIRED)
find_path(ARMNN_TFLITE_INCLUDE_DIR armnnTfLiteParser/ITfLiteParser.hpp REQUIRED)
find_library(ARMNN_LIBRARY armnn REQUIRED)
find_library(ARMNN_TFLITE_LIBRARY armnnTfLiteParser REQUIRED)
add_library(armnn::armnn SHARED IMPORTED)
set_target_properties(armnn::armnn PROPERTIES
  IMPORTED_LOCATION ${ARMNN_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES "${ARMNN_INCLUDE_DIR};${ARMNN_TFLITE_INCLUDE_DIR}")
add_library(armnn::tflite SHARED IMPORTED)
set_target_properties(armnn::tflite PROPERTIES IMPORTED_LOCATION ${ARMNN_TFLITE_LIBRARY}
  INTERFACE_LINK_LIBRARIES armnn::armnn)
find_path(FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
find_program(FLATC flatc REQUIRED)
