# The ReiserFS engine's tests and their shared images (ReiserFixtures.h), included
# by the folder's CMakeLists.txt.
if(ZYNK_TESTS AND NOT ZYNK_FUZZ)
  add_library(reiser_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/ReiserFixtures.cpp)
  target_link_libraries(reiser_fixtures PUBLIC vavezu_fsengines zynk_testrig)
  add_executable(reiser-recipes ${CMAKE_CURRENT_LIST_DIR}/recipes/ReiserRecipes.cpp)
  target_link_libraries(reiser-recipes PRIVATE reiser_fixtures)
endif()
zynk_image_fixture(reiseng-volumes COMMAND $<TARGET_FILE:reiser-recipes> volumes @OUT@ TOOLS mkreiserfs)
foreach(populated reiseng-pop-36 reiseng-pop-35-1k reiseng-cut)
  zynk_image_fixture(${populated} COMMAND $<TARGET_FILE:reiser-recipes> populated @OUT@ ${populated}
                     TOOLS mkreiserfs reiserfsck sfdisk)
endforeach()
file(GLOB reiser_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*Test.cpp)
zynk_test(vavezu_reiser_tests SOURCES ${reiser_tests} DEPS reiser_fixtures TIMEOUT 600
          FIXTURES reiseng-volumes reiseng-pop-36 reiseng-pop-35-1k reiseng-cut)
