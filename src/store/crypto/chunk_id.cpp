#include "store/crypto/chunk_id.h"
