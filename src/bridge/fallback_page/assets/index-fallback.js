// Shown when the program was built without the interface's packages installed.
const root = document.getElementById('root');
root.textContent = 'Korvane: интерфейс не собран. Установите пакеты страницы (scripts/setup) и соберите программу заново.';
