#include "platform/thread.hpp"
