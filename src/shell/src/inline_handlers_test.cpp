// inline handlers
