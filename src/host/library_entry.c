/* The library's own code lives in the core archive, linked in whole. */
