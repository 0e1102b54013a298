# The partition objects' driver services and their tests over the shared
# partition-job disks.
target_sources(zynk_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/DriverOps.cpp ${CMAKE_CURRENT_SOURCE_DIR}/DriverProgress.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PartitionWipe.cpp)
target_link_libraries(zynk_host PUBLIC engine_core)
file(GLOB driver_ops_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
zynk_test(zynkhost_driver_ops_tests SOURCES ${driver_ops_tests} DEPS zynk_host vavezu_fsengines engine_core zynk_testrig
          FIXTURES model-jobs-mbr ntfs-fragmented ntfs-defrag-room hfs-images)
