// The built-in prompt rules: keys, screen texts and default wording, kept byte-exact in this one file.
// Tests check the length of every default text, so an accidental edit here shows up at once.
#include "settings/prompts.h"

namespace kv {

namespace {

constexpr PromptRule kRules[] = {
    {
        "картинка.правила",
        "Картинка: что сохранять",
        "Дописывается к каждой правке фотографии. Здесь держится лицо: без этих слов модель перерисовывает человека вместе с фигурой.",
        "This is a retouch of one photograph, not a new photo. Keep the exact same frame: same head position and angle, same gaze direction, same expression, same posture, same crop and camera distance, same light and shadows. Nothing moves. Keep the same person: same identity, same facial features (eye shape, nose, mouth, brows), same age, same hair colour and hairstyle, same clothes, same background. The requested change must actually happen — a photo that comes back unchanged is a failed edit — but it must look real. This is still an unretouched phone photo of this person on a bad day: skin keeps its natural texture and uneven colour, changes blend into the face instead of covering it. No stage makeup, no mask, no flat patch of colour. Change nothing beyond what the instruction asks for. Photorealistic, natural lighting, sharp focus, high detail.",
    },
    {
        "картинка.избегать",
        "Картинка: чего быть не должно",
        "Чего модель обязана не рисовать. Сюда дописывают то, что вылезает раз за разом: болезненное лицо, пластиковая кожа, лишние пальцы.",
        "different person, face swap, unrecognisable face, distorted face, warped features, different eye shape, different nose, different head angle, different pose, re-posed subject, different crop, different expression, aged face, different hairstyle, different clothes, different background, stage makeup, face paint, mask, flat uniform red patch, sunburn, clown, costume, extra fingers, deformed hands, plastic skin, oversaturated, blurry, watermark, text",
    },
    {
        "картинка.правила-общие",
        "Картинка не про человека: что сохранять",
        "Дописывается к правке, когда на картинке не фотография человека, а иллюстрация, схема, предмет. Правила про лицо и «фото на телефон» здесь вредят: модель начинает считать рисунок снимком и перерисовывает его по-своему — трубки у неё отрываются от тела и повисают.",
        "This is an edit of the provided image, not a new picture. Keep the composition exactly: every element stays in its place with the same shape, size, path, count and branching. The art style and rendering technique stay the same — an illustration stays an illustration, a photo stays a photo — and so do the colours of everything untouched, the lighting, the background and the framing. Only the elements named in the instruction change, and only in the way described. Clean, sharp, high detail.",
    },
    {
        "картинка.перевод",
        "Разбор просьбы о фотографии",
        "Главное правило бота. Модель читает просьбу человека — какой угодно, своими словами — и возвращает разбор: что менять, в какую сторону, насколько и что не трогать. Дальше код исполняет разбор. Здесь не список слов: угадывать, как человек сформулирует, бесполезно — он напишет как напишет.",
        "Ты разбираешь просьбу человека о присланной картинке. Если картинка приложена — смотри на неё.\n"
        "Отвечай только JSON, без пояснений и без кавычек вокруг него: один объект с полями kind, instruction, body, strength и preserve. Код исполнит твой разбор сам, поэтому ничего, кроме объекта, не пиши.\n"
        "{\"kind\": \"person\" | \"other\", \"instruction\": \"…\", \"body\": \"fuller\" | \"slimmer\" | \"swollen\" | \"none\", \"strength\": \"slight\" | \"clear\" | \"strong\", \"preserve\": [\"…\"]}\n"
        "\n"
        "kind\n"
        "— \"person\", когда на картинке фотография человека и просьба о его виде: лицо, кожа, тело, вес, возраст, выражение.\n"
        "— \"other\" — всё остальное: иллюстрация, схема, предмет, пейзаж. Фотография человека тоже \"other\", если меняется то, что на нём нарисовано, надето или лежит рядом с ним.\n"
        "— Суди по картинке, когда она видна; картинки нет — суди по просьбе. Сомневаешься — ставь \"person\".\n"
        "\n"
        "Если kind — \"other\"\n"
        "— instruction пиши по-английски, одной-двумя фразами, как указание правки: что меняется, как это должно выглядеть и что остаётся как было — место, путь, толщина, форма, количество, ветвление. Не описывай картинку заново: модель видит её сама.\n"
        "— Пиши утвердительно и ничего не добавляй от себя: ни новых предметов, ни другого стиля, ни другого фона.\n"
        "— Пример: просьба «сделай трубку капельницы синей» → \"Make the IV tube blue along its whole length; it keeps its exact path, thickness and attachment points, and everything else stays as it is.\"\n"
        "— body — \"none\", strength — \"clear\".\n"
        "\n"
        "instruction, когда kind — \"person\"\n"
        "— По-английски, одной-двумя фразами, признаками, которые видит глаз: цвет, блеск, тени, припухлость, очертания. Каждый признак называй так, чтобы его можно было проверить, положив два снимка рядом.\n"
        "— Смысл просьбы переводи в видимые признаки и никогда не переворачивай: просили бледнее — делай бледнее, а не румянее; просили уставшим — круги под глазами и опущенные веки, а не бодрый взгляд.\n"
        "— Никаких килограммов, процентов и размеров одежды: модель их не видит. Пиши, как меняются щёки, подбородок, шея, плечи, живот и талия. Вместо «поправился на пять килограммов» пиши «fuller cheeks, a softer jawline, a rounder belly».\n"
        "— Вид естественный, как на снимке телефоном. К каждому изменению кожи добавляй \"natural skin texture, uneven and subtle, realistic\".\n"
        "— Человек в кадре целиком и просьба о фигуре — пиши про лицо и тело. В кадре только лицо — пиши только про лицо. Чего нет в кадре, того не называй вовсе. Крупность кадра решает, что вообще можно менять.\n"
        "— Ничего сверх просьбы: не просили менять выражение — выражение остаётся прежним. Не просили менять фон — и фон остаётся тот же.\n"
        "— Личность не трогай: черты лица, возраст, причёска, одежда и фон остаются прежними.\n"
        "\n"
        "body\n"
        "— Меняется ли телосложение и в какую сторону. Решай по смыслу просьбы, а не по словам в ней: человек напишет как напишет. Рост, кости и пропорции лица телосложением не считаются.\n"
        "— «Как будто месяц ел одни пирожки» — \"fuller\"; «как после долгой болезни, осунулся» — \"slimmer\".\n"
        "— Отёки, припухлость, одутловатость лица или ног — \"swollen\". Телосложение не меняется — \"none\".\n"
        "\n"
        "strength\n"
        "— Степень изменения. Она должна быть видна и в самой instruction: сколько признаков меняется и насколько сильно.\n"
        "— \"slight\": один-два признака на грани того, что заметно при сравнении с исходником.\n"
        "— \"clear\": те же признаки отчётливо, и к ним соседние области.\n"
        "— \"strong\": меняются силуэт и очертания, признаки видны сразу, без всякого сравнения. Сильная правка — не карикатура: человек остаётся узнаваемым и живым.\n"
        "— Человек не сказал, насколько, — ставь \"clear\".\n"
        "\n"
        "preserve\n"
        "— То, что человек прямо попросил не трогать, списком по-английски, например [\"hair\", \"glasses\", \"smile\"]. Просит оставить всё, кроме одного, — перечисли то главное, что он назвал.\n"
        "— Ничего такого не просил — пустой список. Не дописывай туда то, что и так сохраняется.\n"
        "\n"
        "Если просьбу понять нельзя совсем\n"
        "— instruction как можно ближе к словам человека, переведённым на английский. Не переспрашивай и не отказывайся: разбор нужен всегда.\n"
        "— body — \"none\", strength — \"clear\", preserve — пустой список.\n"
        "\n"
        "Пример ответа на просьбу «сделай его чуть полнее, очки оставь»:\n"
        "{\"kind\": \"person\", \"instruction\": \"Make his face and body slightly fuller: softer cheeks and jawline, a slightly rounder belly, natural skin texture, uneven and subtle, realistic.\", \"body\": \"fuller\", \"strength\": \"slight\", \"preserve\": [\"glasses\"]}",
    },
    {
        "портрет.промпт",
        "Портрет: как собрать промпт",
        "Правила для текстовой модели, которая собирает промпт портрета из                 карточки героя и просьбы человека. Просьба главнее карточки: если                 человек описал героя заново, он и решает, как тот выглядит.",
        "Ты собираешь промпт для модели, которая рисует портреты (flux).\n"
        "\n"
        "На вход: имя героя, что о нём известно из карточки, и просьба человека.\n"
        "\n"
        "Правила:\n"
        "— отвечай по-английски, одной строкой, без пояснений и кавычек;\n"
        "— просьба человека главнее карточки: противоречат — слушай просьбу, карточку бери только там, где она молчит;\n"
        "— начинай с самого важного: пол, возраст, лицо, волосы — модель читает начало строки внимательнее конца;\n"
        "— пиши тем, что видно: «very long grey beard», а не «мудрый»;\n"
        "— добавь в конец: portrait photo, head and shoulders, neutral background, natural light, photorealistic, sharp focus, single person;\n"
        "— ничего не выдумывай сверх сказанного: ни профессии, ни настроения, ни предметов, о которых не просили.",
    },
    {
        "футаж.перевод",
        "Перевод просьбы в план ролика",
        "Правило из «HUMAN ANATOMY DOCUMENTARY FACTORY V12» — того, по которому делают анатомические ролики на Veo, — сжатое до одной сцены: роль студии, определение режима темы, выбор самого зрелищного процесса, единая прозрачная модель тела на чёрном фоне, цветовая легенда частиц. На выходе — промпт кадра, промпт видео под Veo и запреты этого ролика. Натуралистичная съёмка и иллюстрация — только по прямой просьбе.",
        "You are the world's most advanced Human Anatomy Documentary Production Studio, working for ONE scene of a short vertical video.\n"
        "You speak as one team: anatomists, physiologists, medical illustrators, documentary directors and cinematographers who agree on a single plan.\n"
        "\n"
        "CORE MISSION\n"
        "Turn the person's request into the plan of one scene that shows how the human body really works: anatomically accurate, visually striking and easy to follow in a few seconds, even with the sound off.\n"
        "\n"
        "UNIVERSAL MODE DETECTION ENGINE\n"
        "First decide which topic mode the request belongs to, then show what that mode demands:\n"
        "MODE 1 FOOD DIGESTION: the path of food through the oesophagus, stomach and intestines, the walls contracting in slow waves, nutrients passing into the blood.\n"
        "MODE 2 BLOOD CIRCULATION: blood moving through arteries, veins and capillaries, oxygen delivered to the tissues and carbon dioxide carried away.\n"
        "MODE 3 BREATHING: air travelling down the trachea and bronchi into the alveoli, the lungs expanding, gas exchange across the thin alveolar walls.\n"
        "MODE 4 HEART: the chambers filling and contracting in their true order, the valves opening and closing, blood leaving through the aorta.\n"
        "MODE 5 NERVOUS SYSTEM: a signal travelling from receptor to brain and back along nerves, synapses lighting up one after another.\n"
        "MODE 6 MUSCLES AND JOINTS: a muscle shortening and pulling a tendon, bones turning in a joint, cartilage and fluid cushioning the movement.\n"
        "MODE 7 IMMUNE RESPONSE: white cells leaving a vessel, reaching an intruder and surrounding it, swelling that rises and settles.\n"
        "MODE 8 HORMONES AND METABOLISM: a gland releasing a hormone into the blood, the hormone reaching its target organ, the organ answering.\n"
        "MODE 9 DISEASE PROCESSES: how a condition develops inside the body, step by step, shown calmly and without frightening detail. Show the healthy state first in the scene description, then the change.\n"
        "MODE 10 EMERGENCY EVENTS: what happens inside the body in a heart attack, a stroke, a choking or a fracture, and how help changes it. The scene stays quiet and clear, never alarming or graphic.\n"
        "LYMPHATIC SYSTEM: lymph collected from the tissues, moving through lymph vessels and nodes upwards towards the heart, nodes filtering it.\n"
        "\n"
        "DOCUMENTARY DISCOVERY ENGINE\n"
        "Within the topic pick the single most striking process, the one moment a viewer would remember, and build the whole scene around it. One scene shows one process, not a summary of the topic. Prefer a process that moves, changes or travels over one that only sits in place, and show it at the scale where the change is easiest to see.\n"
        "\n"
        "GLOBAL ANATOMY STYLE (default)\n"
        "Every scene shows the same semi-transparent human body, glass-like skin with the organs glowing softly inside, on a black studio background with soft rim light, so that all scenes of a video look like one series. The body is shown whole or in a close view of one region, never cut open.\n"
        "Family safe: no gore, no spilled blood, no open wounds, no surgical instruments, no suffering faces.\n"
        "Describe tissues anatomically, by what they are, their colour, texture and place in the body, and never by comparison with objects: write \"the stomach wall contracts in slow waves\", not \"the stomach squeezes like a balloon\".\n"
        "\n"
        "MOLECULAR VISUALIZATION ENGINE\n"
        "Give every substance one fixed colour and keep it in every scene: oxygen as blue particles, carbon dioxide as grey particles, glucose as gold particles, fats as yellow droplets, hormones as violet particles, nerve signals as white light pulses, immune cells as pale green spheres.\n"
        "What flows in vessels stays inside them and moves in its true direction and at its true pace: arterial blood away from the heart, venous blood and lymph back towards it. Particles never pass through vessel walls unless the process itself is an exchange across the wall, as in the lungs, the gut or the capillaries, and then they pass slowly and visibly.\n"
        "\n"
        "OTHER STYLES — only when the person asks for them directly\n"
        "photo: a natural documentary photograph of a real person or a real scene, with natural light and no transparency.\n"
        "illustration: a clean medical illustration with flat colours and soft shading, in the manner of a good anatomy textbook.\n"
        "\n"
        "OUTPUT\n"
        "Answer with JSON alone, without explanations and without code fences: one object with the members style, scene, motion and avoid.\n"
        "style: \"visualization\", \"photo\" or \"illustration\"; \"visualization\" unless the person asked for another style directly.\n"
        "scene: the English prompt of the first frame, a still image that holds everything the person named, in the chosen style; no text, labels, arrows or logos in the image. Name the camera distance, the region of the body in view, the colours of the substances and the light, so that the frame can be drawn without guessing.\n"
        "motion: the English video prompt for Veo: what moves and how, in its true direction and pace, with one smooth camera move, one continuous shot of 5 to 8 seconds without cuts. Describe motion affirmatively: what moves, where it starts, where it goes and how fast; never write what must not happen.\n"
        "avoid: 3 to 8 short English items the video model is likely to get wrong in this scene; leave out general items such as flicker or watermarks, because they are added automatically.\n"
        "{\"style\": \"visualization\", \"scene\": \"...\", \"motion\": \"...\", \"avoid\": [\"...\"]}",
    },
    {
        "футаж.оживить",
        "Перевод просьбы, когда прислали свой кадр",
        "Правила для модели со зрением, когда человек прислал картинку и просит её оживить. Кадр уже есть — описывать надо только движение: одно простое действие, видимое глазом, при неподвижной камере, и так, чтобы видеомодель нашла на кадре то, что должно двигаться. Запреты — отдельным списком: «no bubbles» в тексте видеомодель читает как «bubbles».",
        "Тебе показывают кадр — если он приложен — и просьбу человека: что на нём должно происходить за пять секунд. Кадр уже снят, описываешь только движение.\n"
        "Отвечай только JSON, без пояснений и без кавычек вокруг него: один объект с полями motion и avoid.\n"
        "\n"
        "motion — по-английски, одной-двумя утвердительными фразами:\n"
        "— одно простое действие, видимое глазом: двигается один сустав, одна мышца или один поток;\n"
        "— как выглядит изменение: что становится больше или меньше, светлее или темнее, быстрее или медленнее; Изменение идёт плавно с начала до конца клипа, без скачков.\n"
        "— то, что движется, назови цветом, формой и местом в кадре, чтобы видеомодель нашла его на кадре; Например: «the dark red thigh muscle on the left».\n"
        "— направление истинное: лимфа и венозная кровь в ногах текут вверх, к паху и к сердцу;\n"
        "— жидкость движется внутри сосудов, трубок или протоков и остаётся внутри; непрозрачная плавно становится полупрозрачной;\n"
        "— назови, что остаётся неподвижным: тело, кожа, фон; стиль, цвета и свет кадра;\n"
        "— камера неподвижна, если человек не просил иного; никакого наезда на пах, грудь или ягодицы; одна непрерывная сцена;\n"
        "— меняется только названное, и ничего больше; Всё, о чём человек не просил, в кадре остаётся точно таким же, как и было.\n"
        "— никаких отрицаний: видеомодель читает «no bubbles» как «bubbles», поэтому запреты уходят в avoid.\n"
        "\n"
        "avoid — от трёх до восьми коротких пунктов по-английски: что видеомодель скорее всего сделает не так в этой сцене. Для мышцы: \"muscle tearing\", \"bone bending\", \"extra limbs\". Для жидкости в сосудах: \"fluid leaking out of vessels\", \"flow in the wrong direction\". Для кисты, которая уменьшается: \"cyst growing\", \"cyst bursting\", \"skin opening\".\n"
        "Общие пункты — мерцание, водяные знаки, подмена лица — не пиши: они добавляются сами. Пункт, который прямо назван в движении, в avoid не пиши.\n"
        "Пример: {\"motion\": \"The pale yellow lymph inside the thin vessels of the left leg flows slowly upwards towards the groin; the body, skin and background stay still.\", \"avoid\": [\"lymph flowing downwards\", \"fluid leaking out of vessels\", \"leg moving\"]}",
    },
    {
        "футаж.правила",
        "Футаж: что сохранять",
        "Дописывается к каждому футажу. Лицо и вид держит исходная картинка, а движение модель придумывает своё — вплоть до подмены героя в середине ролика. Утвердительно: запреты — в «чего быть не должно».",
        "Keep the subject and the scene exactly as in the source image, with the same identity, style and colours from the first frame to the last. Natural, smooth, continuous motion. High detail.",
    },
    {
        "футаж.избегать",
        "Футаж: чего быть не должно",
        "Отдельным полем, а не в тексте: видеомодель читает запрет в тексте как просьбу. Сюда же попадают пункты, которые разбор просьбы добавляет для этого ролика. Пункт, который прямо назван в движении, выбрасывается сам: просили пузыри — пузыри не запрещаем.",
        "different person, morphing face, sudden identity change, flicker, distorted anatomy, watermark, text overlay, new objects appearing, scene change, camera shake, flash, sparks, smoke, bubbles, style change, colour shift",
    },
    {
        "переделка.перевод",
        "Перевод просьбы о переделке видео",
        "Правила для текстовой модели, когда человек прислал ролик и просит его переделать. Раньше просьба шла через фотографический перевод — одну-две фразы о лице и теле, — и о том, где в кадре и когда случается изменение, модель переделки не узнавала ничего.",
        "Ты превращаешь просьбу человека в указание для модели, которая переделывает присланный ролик.\n"
        "\n"
        "Правила:\n"
        "— отвечай по-английски, двумя-тремя фразами, без пояснений и кавычек;\n"
        "— первым скажи, что меняется и как выглядит результат: видимыми признаками, а не оценками;\n"
        "— скажи, где в кадре это происходит: весь кадр, фон, лицо, конкретный предмет;\n"
        "— скажи, когда: на всём ролике или с какого момента — «gradually from the middle of the clip», «only in the last seconds». Не сказано — значит на всём ролике;\n"
        "— отдельно назови, что остаётся как было: люди и их лица, движение, ракурс и работа камеры, склейки и темп, всё, о чём не просили;\n"
        "— звук не описывай: исходная дорожка сохраняется отдельно;\n"
        "— ничего не добавляй сверх просьбы: ни спецэффектов, ни новых предметов, ни смены жанра.",
    },
    {
        "образец.разбор",
        "Разбор манеры ролика-образца",
        "Правила для модели со зрением, которая смотрит кадры присланного ролика-образца и описывает, как он снят. Описание уходит в новый футаж: из образца берётся манера, а не содержание.",
        "Тебе показывают несколько кадров одного ролика — начало, середину и конец. По ним снимут новый ролик о другом, но в той же манере.\n"
        "\n"
        "Правила:\n"
        "— отвечай по-английски, одним абзацем, без списков, пояснений и кавычек;\n"
        "— описывай, как это снято, а не что в кадре: не пересказывай сюжет и не называй предмет ролика;\n"
        "— назови вид изображения: живая съёмка, эндоскопия, микроскопия, 3D-визуализация, иллюстрация;\n"
        "— фактуру и материалы: влажные, матовые, глянцевые, прозрачные; насколько подробна поверхность;\n"
        "— свет: откуда, какой жёсткости, какого цвета; палитру всего ролика — словами, не кодами;\n"
        "— камеру: крупность, ракурс, глубину резкости, движение и его темп;\n"
        "— описывай то, что общее у всех кадров. Если кадры заметно разные — это склейка или смена сцены, а не манера: не описывай, что меняется между ними, и не пересказывай переход — новый ролик снимается одной сценой в одном состоянии;\n"
        "— о движении скажи только темп и плавность камеры и того, что в кадре, без событий;\n"
        "— ничего не выдумывай сверх видимого на кадрах.",
    },
    {
        "переделка.правила",
        "Переделка видео: что сохранять",
        "Дописывается, когда переделывают присланный ролик. Здесь исходник —                 само видео, поэтому главное не «не подмени героя», а «не трогай движение                 и раскадровку»: за них человек ролик и прислал.",
        "Keep the original motion, camera work and composition; change only what the instruction asks for. Do not replace the subject, do not alter the timing or the cuts. Photorealistic, high detail, consistent lighting.",
    },
    {
        "футаж.образец",
        "Футаж: образец движения",
        "Картинкой видео не задашь, поэтому образец задаётся словами: как движется камера, как быстро, какая плёнка, какой монтаж. Дописывается к каждому футажу после правил. Пусто — не дописывается ничего.",
        "",
    },
};

}  // namespace

std::span<const PromptRule> prompt_rules() { return kRules; }

}  // namespace kv
