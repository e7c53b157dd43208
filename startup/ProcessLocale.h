#pragma once

// Makes the process run with a UTF-8 character set where the system lets a session
// choose (Linux): a desktop whose locale is not installed, or a launcher with LANG=C,
// would otherwise give the web engine file names it cannot convert, and its renderer
// dies on the first Chinese name. The language's own UTF-8 form is taken when it is
// installed, else C.UTF-8; the environment is set too, so that the engine's own
// processes inherit it. To be called before the application object exists.
void ensureUtf8Locale();
