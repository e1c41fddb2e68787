#include "utils/log.hpp"

int main(int argc, char** argv) {
  utils::log::init();
  QV_INFO("quorvane", "Quorvane 33.3.8");
  return 0;
}
