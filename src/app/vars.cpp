#include "app/vars.hpp"

// The holders are templates over one QObject base, whose meta-object code lives here.
