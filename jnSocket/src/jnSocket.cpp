// The module's own translation unit. Everything jnSocket does lives in the other sources;
// this file only makes sure the module header stands on its own.
#include <jnSocket/jnSocket>
