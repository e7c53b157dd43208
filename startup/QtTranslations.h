#pragma once

class QCoreApplication;

// Loads Qt's own Chinese texts (file dialogs, message box buttons, the web engine's
// menus), so that nothing Qt draws for the client speaks English. Looked for where Qt
// keeps its translations and in "translations" beside the program (a deployed
// Windows folder). Returns how many catalogues were loaded; none is not a failure.
int installQtTranslations(QCoreApplication &app);

// Chinese as the default locale, before the web engine starts: its own texts (the
// file input's button, its error pages) and the language the page is asked in follow
// it, as they would on a Chinese Windows.
void useChineseLocale();
