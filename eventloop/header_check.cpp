#include "eventloop/event_loop.h"
