// The URL and e-mail completion store owned by each key flow (src/keyflow/src/urlmail).
#pragma once

#include "vexa/keyflow/urlmail/url_mail_store.h"
