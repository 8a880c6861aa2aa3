// Empty: jnSocket/jnSocket defines nothing, but each public header keeps a source file of its own.
#include <jnSocket/jnSocket>
