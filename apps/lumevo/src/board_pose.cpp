#include "board_pose.hpp"
